// External source query: request body per dialect, the exchange, the result
// array and the normalisation of its elements into hits.
#include "knowledge/source_query.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>

#include "knowledge/source_rules.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace knowledge {

namespace {

/// A key, or two keys joined by a dot: the value under `inner` in the object
/// under `outer`.
struct Path {
  std::string_view outer;
  // An empty `inner` means the path has one key only, so an empty key can never be looked up as
  // the second part.
  std::string_view inner = {};
};

// The pointer refers into `object` and lives only as long as it does. A missing key, a non-object
// on the way and a wrong shape all give nullptr, but a key holding JSON null gives a real pointer,
// so callers still test the type.
const json* at(const json& object, const Path& path) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(path.outer);
  if (it == object.end()) return nullptr;
  if (path.inner.empty()) return &*it;
  if (!it->is_object()) return nullptr;
  auto inner = it->find(path.inner);
  return inner == it->end() ? nullptr : &*inner;
}

// Values of another type are passed over and the search goes on, while an empty string counts as
// found. With "title" set to 7 and "name" to "Guide", the paths title, name give "Guide".
std::optional<std::string> first_string(const json& object, std::initializer_list<Path> paths) {
  for (const auto& path : paths) {
    const json* value = at(object, path);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

/// A text that is wholly a decimal floating-point number (no blanks, no hex).
std::optional<double> parse_float(const std::string& s) {
  // strtod skips leading blanks by itself, so they are refused here. An empty text must be refused
  // too, since the end check below would pass it as 0.
  if (s.empty() || text::is_unicode_whitespace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod also reads hexadecimal, where "0x10" would give 16.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use; "0.8abc" ends at "a", not at the end of the
  // text, and gives nothing.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return value;
}

// Unlike in `first_string`, a text that is no number does not end the search: "score" as "high"
// with "similarity" as 0.7 gives 0.7.
std::optional<double> first_score(const json& object) {
  for (const auto& path : {Path{"score"}, Path{"similarity"}, Path{"metadata", "score"}}) {
    const json* value = at(object, path);
    if (value == nullptr) continue;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) {
      if (auto parsed = parse_float(value->get<std::string>())) return parsed;
    }
  }
  return std::nullopt;
}

std::optional<std::string> item_content(const json& element) {
  // The order of the paths is the order of preference, and the first string found decides even
  // when it is blank; the check after trimming then drops the element.
  auto content = first_string(element, {{"content"}, {"text"}, {"pageContent"}, {"answer"}, {"segment", "content"},
                                        {"chunk", "content"}, {"metadata", "content"}});
  // Question-and-answer elements come without a single text field, so both halves are joined: "q"
  // as "Why?" and "a" as "Because." give the line "Q: Why?" followed by the line "A: Because.".
  // One half alone is not a hit.
  if (!content) {
    auto question = first_string(element, {{"q"}, {"question"}});
    auto answer = first_string(element, {{"a"}, {"answer"}});
    if (!question || !answer) return std::nullopt;
    content = "Q: " + *question + "\nA: " + *answer;
  }
  std::string trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The caller must pass an object, as `normalize_source_item` ensures. The fallback joins the
// source's id and the position, so source "s1" at position 2 gives "s1:2".
std::string item_id(const json& element, size_t position, const KnowledgeSource& source) {
  for (std::string_view key : {"id", "chunk_id", "document_id"}) {
    auto it = element.find(key);
    if (it == element.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    // The first key present decides: a numeric "id" leads straight to the fallback, even when
    // "chunk_id" holds a string.
    break;
  }
  return source.id + ":" + std::to_string(position);
}

/// Places of the result array, tried in order, per dialect.
std::vector<Path> result_places(std::string_view adapter) {
  // "data" may hold the array itself or an object around it. Both forms can be listed because
  // `result_array` accepts a place only when an array stands there.
  if (adapter == "dify") {
    return {{"records"}, {"documents"}, {"data", "records"}, {"data", "documents"}, {"data"}, {"results"}};
  }
  if (adapter == "fastgpt") return {{"data", "list"}, {"data", "records"}, {"data"}, {"results"}, {"list"}};
  return {{"results"}, {"data"}, {"records"}, {"documents"}};
}

// The pointer refers into `body`, which the caller must keep alive while it reads the results.
Result<const json*> result_array(const json& body, std::string_view adapter) {
  // A bare array as the whole answer is accepted for every dialect, before the places are tried.
  if (body.is_array()) return &body;
  for (const auto& place : result_places(adapter)) {
    const json* value = at(body, place);
    if (value != nullptr && value->is_array()) return value;
  }
  return fail("Knowledge source response must include a result array.");
}

Result<std::string> source_address(const json& config) {
  const json* value = nullptr;
  // "endpoint" is read only when "url" is absent. A "url" that is present but blank or no string
  // fails below instead of falling back.
  if (config.is_object()) value = at(config, config.contains("url") ? Path{"url"} : Path{"endpoint"});
  std::string address = value != nullptr && value->is_string() ? text::trim(value->get<std::string>()) : "";
  if (address.empty()) return fail("HTTP knowledge source config requires url.");
  return address;
}

bool is_token_char(unsigned char c) {
  // Together with letters and digits these are the characters HTTP allows in a header name;
  // blanks, colons and bytes above 0x7F are thereby refused.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

/// A header value may not carry control characters (tab aside): a line break
/// would let a configuration add headers or a second request of its own.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Both parts are checked before the request is touched. The error texts name the header but leave
// its value out, since that value can be an API key.
Status add_header(http::Request& request, const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
    return fail("invalid HTTP header name `" + text::to_valid_utf8(name) + "`");
  }
  if (!is_valid_header_value(value)) return fail("invalid HTTP header value for `" + name + "`");
  request.header(name, value);
  return {};
}

Result<http::Request> build_request(const KnowledgeSource& source, const json& config, const std::string& address,
                                    const sorted_json& body) {
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = address;
  request.json_body(body);
  // The stored time-out is clamped again at use, so a record holding 0 still gets 1000 ms and one
  // holding 60000 gets 30000 ms.
  const auto timeout = std::chrono::milliseconds(clamp_source_timeout_ms(source.timeout_ms));
  request.total_timeout = timeout;
  request.connect_timeout = timeout;
  if (auto key = jsonx::get_string(config, "apiKey")) {
    std::string trimmed = text::trim(*key);
    // The key passes the same check as configured headers, so a line break inside it fails the
    // build. A blank key sends no Authorization header from here.
    if (!trimmed.empty()) TRY(add_header(request, "Authorization", "Bearer " + trimmed));
  }
  const json* headers = at(config, {"headers"});
  if (headers != nullptr && headers->is_object()) {
    // The sorted copy gives a fixed header order. It needs a name of its own, because `items()`
    // refers to it throughout the loop.
    const sorted_json sorted_headers = jsonx::sorted(*headers);
    for (const auto& [name, value] : sorted_headers.items()) {
      // Values that are not strings are skipped, while the first invalid name or value fails the
      // whole request.
      if (value.is_string()) TRY(add_header(request, name, value.get<std::string>()));
    }
  }
  return request;
}

}  // namespace

std::string source_adapter(const json& config) {
  std::string adapter = text::trim(jsonx::get_string(config, "adapter").value_or(""));
  if (adapter == "dify" || adapter == "fastgpt") return adapter;
  return "standard";
}

sorted_json build_source_request(std::string_view adapter, const json& config, std::string_view query,
                                 uint64_t limit) {
  sorted_json body = sorted_json::object();
  const json* filters = at(config, {"filters"});
  // Whatever stands under "filters" is copied without a type check; only a missing key becomes {}.
  body["filters"] = filters != nullptr ? jsonx::sorted(*filters) : sorted_json::object();
  body["limit"] = limit;
  body["query"] = std::string(query);
  // The dialect's own key repeats the number already sent as "limit", so the two stay equal.
  if (adapter == "dify") body["top_k"] = limit;
  if (adapter == "fastgpt") body["topK"] = limit;
  return body;
}

std::optional<KnowledgeItem> normalize_source_item(const json& element, size_t position,
                                                   const KnowledgeSource& source, std::string_view adapter,
                                                   int64_t query_time) {
  if (!element.is_object()) return std::nullopt;
  auto content = item_content(element);
  if (!content) return std::nullopt;
  KnowledgeItem item;
  item.id = item_id(element, position, source);
  // The source's name steps in only when none of the paths holds a string; a blank title stays and
  // becomes empty after trimming.
  item.title = text::trim(first_string(element, {{"title"}, {"name"}, {"document", "title"}, {"document", "name"},
                                                 {"dataset", "name"}})
                              .value_or(source.name));
  item.content = std::move(*content);
  item.source = first_string(element, {{"source"}, {"sourceName"}, {"document", "source"}, {"document", "name"},
                                       {"metadata", "source"}})
                    .value_or(source.name);
  // Dialect and source name together, for example "dify:Handbook".
  item.provider = std::string(adapter) + ":" + source.name;
  item.score = first_score(element);
  item.sourceUrl = first_string(element, {{"url"}, {"sourceUrl"}, {"document", "url"}, {"metadata", "url"},
                                          {"metadata", "source_url"}});
  // The metadata is kept whole, whatever its type, as text with sorted keys.
  if (auto it = element.find("metadata"); it != element.end()) item.metadataJson = jsonx::dump(jsonx::sorted(*it));
  // No date is read from the element, so both stamps carry the time of the query.
  item.createdAt = item.updatedAt = query_time;
  return item;
}

Result<std::vector<KnowledgeItem>> query_http_source(const http::Client& client, const KnowledgeSource& source,
                                                     std::string_view query, uint64_t limit) {
  if (source.source_type == "mcp") return fail("MCP knowledge sources are available as tool-only skills.");
  if (source.source_type != "http") return std::vector<KnowledgeItem>{};
  json config = TRY(jsonx::parse(source.config_json));
  std::string address = TRY(source_address(config));
  // The inner max lifts a zero or negative `top_k` to 1 before the cast, which would otherwise
  // turn -1 into a huge count. With `top_k` 12 and `limit` 5 the result is 5; with `top_k` 0 it is
  // 1.
  const uint64_t effective = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(source.top_k, 1)), limit);
  const std::string adapter = source_adapter(config);
  http::Request request = TRY(build_request(source, config, address, build_source_request(adapter, config, query, effective)));

  http::Response response = TRY(client.send(request));
  // The status is checked before the body is parsed, so an error page gives its status rather than
  // a JSON error.
  if (!response.is_success()) return fail("HTTP knowledge source returned " + http::status_text(response.status));
  auto body = jsonx::parse(response.body);
  if (!body.ok()) return http::decode_error(body.error());
  // `results` points into `body`, so `body` must stay in place and unchanged until the loop has
  // ended.
  const json* results = TRY(result_array(body.value(), adapter));

  const int64_t query_time = util::now_ms();
  std::vector<KnowledgeItem> items;
  // A service may answer more than it was asked for. The cut comes before elements are dropped, so
  // unusable ones are not replaced: with 5 wanted, 8 sent and the second blank, 4 hits result.
  const size_t looked_at = std::min<size_t>(results->size(), static_cast<size_t>(effective));
  for (size_t i = 0; i < looked_at; ++i) {
    // The index in the service's array is passed on, not the number of hits so far, so fallback
    // ids keep their gaps.
    if (auto item = normalize_source_item((*results)[i], i, source, adapter, query_time)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace knowledge
