// The web fetch built-in: argument checks and the bounded wait on the
// caller's thread, page and GitHub answers on the worker's.
#include "skills/builtins/web_fetch.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/generation_registry.h"
#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/args.h"
#include "skills/builtins/github_repo.h"
#include "skills/builtins/page_text.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace {

// Fetches one address within a bounded wait and returns text for the model to read. web_fetch
// checks the arguments, starts a detached worker and polls a channel in short slices, looking for
// cancellation between them. The worker sends a single answer: a repository summary with its
// README when the address names a GitHub repository, otherwise the page's text. A failed page
// request or a time-out comes back as a successful result marked recoverable_error, so the model
// can go on. Caller and worker share the channel and a flag that the caller raises on leaving.
constexpr std::string_view kTimeoutEn =
    "The page fetch timed out. The network may be slow or the site may be temporarily unreachable.";
constexpr std::string_view kTimeoutZh = "页面获取超时。可能是网络较慢，或该站点暂时无法访问。";
constexpr std::string_view kAdviceEn =
    "Do not use shell/curl as a workaround. Fetch another candidate source URL, or run web_search again with a "
    "different query/provider.";
constexpr std::string_view kAdviceZh = "不要使用 shell/curl 绕过；请继续读取其他候选来源链接，或换关键词/搜索源重新 web_search。";

// Lets unique_ptr give back the reference g_uri_parse returned, so each early return in
// parse_absolute_url releases it.
struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower-cased
  std::string path;  // as written (percent-encoded)
};

// An absolute URL with a scheme; http(s) ones must name a host.
std::optional<ParsedUrl> parse_absolute_url(const std::string& text) {
  // The ENCODED flag keeps percent escapes in the path, so an escaped slash (%2F) is not taken for
  // a separator when the path is split into owner and repository.
  constexpr auto flags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);
  UriPtr uri(g_uri_parse(text.c_str(), flags, nullptr));
  // g_uri_parse gives null for a relative reference as well as for malformed text, so
  // "example.com/page" without a scheme ends here.
  if (!uri) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = text::ascii_lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  // GLib returns null for an address without a host, such as "mailto:x", and a std::string must
  // not be built from null. Lower case lets the host be compared directly.
  parsed.host = host != nullptr ? text::ascii_lower(host) : std::string();
  const char* path = g_uri_get_path(uri.get());
  parsed.path = path != nullptr ? path : "";
  bool is_web = parsed.scheme == "http" || parsed.scheme == "https";
  if (is_web && parsed.host.empty()) return std::nullopt;
  return parsed;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

std::string status_line(bool is_zh, std::string_view status) {
  return pick_text(is_zh, "Status", "状态") + ": " + std::string(status);
}

std::string current_url_line(bool is_zh, std::string_view url) {
  return std::string(i18n::lookup(is_zh, "skills.browser.currentUrl")) + ": " + std::string(url);
}

// Reports a failed page as ordinary answer text, with the address and the reason, instead of an
// error result.
std::string failure_answer(const std::string& url, std::string_view reason, bool is_zh) {
  return join_lines({status_line(is_zh, "recoverable_error"), current_url_line(is_zh, url),
                     labelled_line(is_zh, "Failure summary", "失败摘要", reason)});
}

// Like failure_answer, but adds a next step that points the model to another source instead of a
// shell workaround.
std::string timeout_answer(const std::string& url, bool is_zh) {
  return join_lines({status_line(is_zh, "recoverable_error"), current_url_line(is_zh, url),
                     labelled_line(is_zh, "Failure summary", "失败摘要", pick_text(is_zh, kTimeoutEn, kTimeoutZh)),
                     labelled_line(is_zh, "Next action", "下一步建议", pick_text(is_zh, kAdviceEn, kAdviceZh))});
}

// The repository a github.com page address names: the first two path pieces,
// trimmed, ".git" taken off the second; none when either is empty.
std::optional<RepoRef> repository_of_page(const ParsedUrl& url) {
  if (url.host != kGithubWebHost && url.host != "www." + std::string(kGithubWebHost)) return std::nullopt;
  if (!url.path.starts_with('/')) return std::nullopt;
  std::string_view rest = std::string_view(url.path).substr(1);
  size_t slash = rest.find('/');
  std::string owner = text::trim(rest.substr(0, slash));
  // Must come before the next substr: npos + 1 wraps to 0, and the owner would be read again as
  // the repository. An address with only an owner is therefore an ordinary page.
  if (slash == std::string_view::npos) return std::nullopt;
  rest = rest.substr(slash + 1);
  // Whatever follows the second piece is ignored, so "/owner/repo/issues/5" also gives owner and
  // repo. The suffix is removed repeatedly, and a piece that is just ".git" ends up empty and is
  // refused below.
  std::string repo = text::trim(rest.substr(0, rest.find('/')));
  while (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  if (owner.empty() || repo.empty()) return std::nullopt;
  return RepoRef{std::move(owner), std::move(repo)};
}

Result<json> github_json_for_fetch(const std::string& url, const WebFetchOptions& options) {
  return github_json(url, options.connect, options.total, kWebFetchUserAgent);
}

// Adds what the metadata offers and skips what is absent. A failed request becomes a line of its
// own, so the README can still follow.
void add_metadata_lines(std::vector<std::string>& lines, const Result<json>& metadata, bool is_zh) {
  if (!metadata.ok()) {
    lines.push_back(labelled_line(is_zh, "Repository metadata unavailable", "仓库元信息不可用", metadata.error()));
    return;
  }
  const json& value = metadata.value();
  if (!value.is_object()) return;
  for (auto line : {github_field_line(value, "description", "Description", "简介", is_zh),
                    github_field_line(value, "language", "Language", "语言", is_zh)}) {
    if (line) lines.push_back(std::move(*line));
  }
  auto stars = value.find("stargazers_count");
  if (stars != value.end()) {
    // The count is shown only when it reads as an unsigned integer; otherwise the line is left
    // out.
    if (auto count = jsonx::as_uint64(*stars)) {
      lines.push_back(labelled_line(is_zh, "Stars", "Star 数", std::to_string(*count)));
    }
  }
  for (auto line : {github_field_line(value, "default_branch", "Default branch", "默认分支", is_zh),
                    github_field_line(value, "html_url", "URL", "URL", is_zh)}) {
    if (line) lines.push_back(std::move(*line));
  }
}

std::string readme_line(const Result<json>& answer, int64_t max_text_chars, bool is_zh) {
  // A failed request and an undecodable README end in the same line, each with its own reason.
  Result<std::string> readme = answer.ok() ? decode_readme(answer.value()) : fail(answer.error());
  if (!readme.ok()) return labelled_line(is_zh, "README unavailable", "README 不可用", readme.error());
  return "README:\n" + text::take_chars(readme.value(), static_cast<size_t>(max_text_chars));
}

// Makes two requests in turn, metadata and then README, each with its own limits. Neither failure
// stops the other part: it is reported in its place in the answer.
std::string repository_answer(const RepoRef& ref, int64_t max_text_chars, bool is_zh,
                              const WebFetchOptions& options) {
  std::vector<std::string> lines = {
      status_line(is_zh, "ok"),
      labelled_line(is_zh, "Source", "来源", "GitHub"),
      labelled_line(is_zh, "Repository", "仓库", ref.owner + "/" + ref.repo),
  };
  std::string api_url = github_repo_api_url(ref);
  add_metadata_lines(lines, github_json_for_fetch(api_url, options), is_zh);
  lines.push_back(readme_line(github_json_for_fetch(api_url + "/readme", options), max_text_chars, is_zh));
  return join_lines(lines);
}

// Gives the page's text for a 2xx status and a failure answer for anything else. The cancel
// callback holds its own shared pointer to the flag, so the flag stays alive even after web_fetch
// has returned.
std::string page_answer(const std::string& url, int64_t max_text_chars, bool is_zh, const WebFetchOptions& options) {
  // The model chose this address, perhaps on a stranger's word: it must not
  // lead into this machine or its network.
  auto response = web_get(url, {}, WebClientSettings{options.connect, options.total, std::string(kWebFetchUserAgent),
                                                     kMaxResponseBytes, http::AddressRule::public_only(),
                                                     [abandoned = options.abandoned] { return abandoned->load(); },
                                                     is_zh, http::NamedBy::Outside});
  if (!response.ok()) return failure_answer(url, response.error(), is_zh);
  if (response->status < 200 || response->status > 299) {
    return failure_answer(url, http_status_failure(response->status), is_zh);
  }
  return join_lines({status_line(is_zh, "ok"), current_url_line(is_zh, url),
                     pick_text(is_zh, "Page text", "页面文本") + ":",
                     page_text(response->text, static_cast<size_t>(max_text_chars))});
}

// The values follow the standard alphabet: A is 0, a is 26, 0 is 52. Anything else gives -1,
// including "=" and the "-" and "_" of the URL variant.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Byte offset of the first invalid UTF-8 sequence; none for valid text.
std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    char32_t c = text::decode_at(bytes, pos);
    // The decoder's replacement character marks a bad sequence, but a text may contain U+FFFD
    // itself. Its proper encoding, EF BF BD, is therefore let through.
    if (c == 0xFFFD && bytes.substr(start, 3) != "\xEF\xBF\xBD") return start;
  }
  return std::nullopt;
}

bool is_cancelled(const std::string& request_id) {
  auto cancelled = chat::stream::check_cancelled(request_id);
  return cancelled.ok() && cancelled.value();  // a failing check counts as not cancelled
}

}  // namespace

int64_t read_max_text_chars(const json& arguments) {
  if (!arguments.is_object()) return kDefaultTextChars;
  auto it = arguments.find("maxTextChars");
  if (it == arguments.end()) return kDefaultTextChars;
  auto value = jsonx::as_uint64(*it);
  if (!value) return kDefaultTextChars;
  // Clamped while still unsigned, so a huge value lands on the upper limit instead of turning
  // negative in the cast.
  return static_cast<int64_t>(
      std::clamp<uint64_t>(*value, static_cast<uint64_t>(kMinTextChars), static_cast<uint64_t>(kMaxTextChars)));
}

Result<std::string> decode_base64(std::string_view text) {
  // Padding is required: "QQ==" is accepted, "QQ" is refused. An empty text passes and decodes to
  // an empty string.
  if (text.size() % 4 != 0) return fail("invalid base64 length " + std::to_string(text.size()));
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  // Stops before the padding, which was counted from the end. Any other "=" reaches base64_value
  // and is refused, as the first one in "====" is.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int value = base64_value(text[i]);
    if (value < 0) {
      char hex[8];
      // The cast keeps a byte above 0x7F from being sign-extended, which would print as 0xffffffc3
      // instead of 0xc3 and be cut off by the small buffer.
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[i]));
      return fail("invalid base64 byte " + std::string(hex) + " at offset " + std::to_string(i));
    }
    // Each character adds six bits, and a byte is taken as soon as eight are there. For "QQ==" the
    // two values of 16 give 1040 in twelve bits; shifted right by four that is 65, the letter A,
    // and the four left over are dropped. Older bits fall off the top of the unsigned buffer
    // without effect.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

Result<std::string> decode_readme(const json& value) {
  auto content = value.is_object() ? jsonx::get_string(value, "content") : std::nullopt;
  if (!content) return fail("README response missing content");
  // A missing encoding is treated as base64; only a different one that is named is refused.
  if (auto encoding = jsonx::get_string(value, "encoding"); encoding && *encoding != "base64") {
    return fail("unsupported README encoding: " + *encoding);
  }
  std::string packed;
  // GitHub breaks the encoded content into lines, and decode_base64 accepts no line breaks and
  // checks the total length. Offsets in its errors therefore count without them.
  std::copy_if(content->begin(), content->end(), std::back_inserter(packed), [](char c) { return c != '\n'; });
  std::string bytes = TRY(decode_base64(packed));
  // Checked before the text is cut to length or put into an answer, so binary content becomes an
  // error with its position.
  if (auto invalid = first_invalid_utf8(bytes)) {
    return fail("invalid utf-8 sequence at byte index " + std::to_string(*invalid));
  }
  return bytes;
}

std::optional<RepoRef> github_page_repository(const std::string& url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed) return std::nullopt;
  return repository_of_page(*parsed);
}

std::string fetch_page_answer(const std::string& url, int64_t max_text_chars, bool is_zh,
                              const WebFetchOptions& options) {
  if (auto ref = github_page_repository(url)) return repository_answer(*ref, max_text_chars, is_zh, options);
  return page_answer(url, max_text_chars, is_zh, options);
}

// Runs on the detached thread, so it takes its arguments by value: web_fetch may have returned,
// and its locals be gone, before the answer is sent.
void fetch_page(std::string url, int64_t max_text_chars, bool is_zh, FetchSender sender, WebFetchOptions options) {
  sender.send(fetch_page_answer(url, max_text_chars, is_zh, options));
}

Result<std::string> web_fetch(const json& arguments, const std::string& request_id, bool is_zh,
                              const WebFetchOptions& options) {
  std::string url = TRY(required_text(arguments, "url", is_zh));
  auto parsed = parse_absolute_url(url);
  if (!parsed) return fail(std::string(i18n::lookup(is_zh, "skills.browser.invalidUrl")));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(std::string(i18n::lookup(is_zh, "skills.browser.urlScheme")));
  }
  int64_t max_text_chars = read_max_text_chars(arguments);

  ResultChannel<std::string> channel;
  WebFetchOptions worker_options = options;
  // Each call gets a fresh flag, set only in the worker's copy of the options, so abandoning one
  // fetch does not touch another. It must be in place before the thread starts, because the page
  // request reads it.
  worker_options.abandoned = std::make_shared<std::atomic<bool>>(false);
  try {
    // Detached because joining would hold the caller until the request ended, past the wait limit
    // or a cancellation. Starting a thread can throw, which is turned into an error result.
    std::thread(fetch_page, url, max_text_chars, is_zh, channel.sender(), worker_options).detach();
  } catch (const std::system_error& error) {
    return fail(std::string("could not start the page fetch: ") + error.what());
  }
  // However this call ends, the worker's request ends with it.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    // A destructor covers the return paths below alike: answer, cancellation and time-out.
    ~Abandon() { flag->store(true); }
  } abandon{worker_options.abandoned};

  auto start = std::chrono::steady_clock::now();
  while (true) {
    // Checked before each wait, so a cancellation is noticed after about one slice at most and
    // wins over an answer not yet received.
    if (is_cancelled(request_id)) return fail(std::string(i18n::lookup(is_zh, "chat.cancelled")));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= options.wait) break;
    std::optional<std::string> answer;
    // The last slice is cut to the time left: with a slice of 200 ms and 50 ms remaining it waits
    // 50.
    auto waited = channel.receive_for(std::min(options.pollSlice, options.wait - elapsed), answer);
    if (waited == ResultChannel<std::string>::Wait::Message) return std::move(*answer);
    // Closed means that no answer can come any more, so waiting on is pointless; the call ends
    // with the same answer as a time-out.
    if (waited == ResultChannel<std::string>::Wait::Closed) break;
  }
  return timeout_answer(url, is_zh);
}

// Uses the default options, so the limits of a dispatched call are those WebFetchOptions starts
// with.
Result<std::string> run_web_fetch(const BuiltinCall& call) {
  return web_fetch(call.arguments, call.requestId, call.isZh);
}

}  // namespace skills::builtins
