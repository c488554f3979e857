// Context-window rules, the five chat probes and their sequence.
#include "models/capability_probe.h"

#include <array>
#include <charconv>

#include "platform/clock.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace settings::capabilities {

namespace {

// Finds out what a model endpoint can do by sending it small requests. The model list comes first,
// to learn the context window, with the model's name as a fallback; five chat probes follow one
// after another, each judged by its status alone. A failed request does not stop the sequence, it
// only leaves its own result unknown. The whole run can therefore last as long as one model-list
// timeout plus five chat-probe timeouts.
constexpr const char* kSupported = "supported";
constexpr const char* kUnsupported = "unsupported";
constexpr const char* kUnknown = "unknown";

constexpr std::array<std::string_view, 12> kContextKeys{
    "context_length",    "contextLength",     "context_window", "contextWindow",
    "max_context_length", "maxContextLength", "max_model_len",  "maxModelLen",
    "max_sequence_length", "maxSequenceLength", "max_input_tokens", "maxInputTokens",
};

/// A PNG of one opaque white pixel (8-bit greyscale with alpha), 68 bytes.
constexpr const char* kWhitePixelDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mP4/x8AAwAB/2+Bq7YAAAAASUVORK5CYII=";

/// Lower-cases for the name hints. The hints are ASCII, and the only
/// non-ASCII character whose lower case is an ASCII letter they contain is
/// the Kelvin sign (U+212A, lower case "k"); everything else stays as is.
std::string lower_for_hints(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    // decode_at moves pos past the character, so start to pos spans its bytes, which the last
    // branch copies unchanged.
    size_t start = pos;
    char32_t c = text::decode_at(name, pos);
    if (c == U'\u212A') {
      out.push_back('k');
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.append(name.substr(start, pos - start));
    }
  }
  return out;
}

// Accepts a JSON integer or a string that holds one: 8192 and " +8192 " both give 8192, while
// 8192.5, "8k" and "" give nothing.
std::optional<int64_t> integer_of(const json& value) {
  if (value.is_number_integer()) return jsonx::as_int64(value);
  if (!value.is_string()) return std::nullopt;
  std::string_view digits = text::trim_view(value.get_ref<const std::string&>());
  bool negative = false;
  // std::from_chars takes a minus but no plus, so the sign is removed by hand. The digits-only
  // loop below then also rejects a second sign, as in "+-5".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value still fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t number = 0;
  auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), number);
  // Out-of-range numbers end here: "9223372036854775808" gives nothing, while
  // "-9223372036854775808" just fits.
  if (error != std::errc{} || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return number;
}

// The order of kContextKeys is the priority, but a key with an unusable value does not end the
// search: with "context_length" set to "n/a" and "max_model_len" to 32768, the result is 32768.
std::optional<int64_t> first_known_key(const json& object) {
  for (std::string_view key : kContextKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto number = integer_of(*it)) return number;
  }
  return std::nullopt;
}

http::Request authorized(const ModelSettings& settings, std::string method, std::string url) {
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = std::move(method);
  request.url = std::move(url);
  request.bearer(text::trim(settings.apiKey));
  return request;
}

/// Step one of the probe: the model list, then the name hint.
std::optional<int64_t> probe_context_window(const http::Client& client, const ModelSettings& settings,
                                            std::chrono::milliseconds timeout) {
  const std::string model = text::trim(settings.model);
  http::Request request = authorized(settings, "GET", http::endpoint_url(settings.baseUrl, "/models"));
  request.total_timeout = timeout;
  auto response = client.send(request);
  // No response gives no window at all, and neither does a body that is not JSON. An error status
  // or a list without this model falls back to the name: "demo-32k" gives 32000 after a 404 but
  // nothing after a time-out.
  if (!response.ok()) return std::nullopt;
  if (!response->is_success()) return context_window_from_name(model);
  auto body = jsonx::parse(response->body);
  if (!body.ok()) return std::nullopt;
  const json& list = *body;
  // The end iterator stands for "no data" when the body is not an object, so the next test handles
  // both cases.
  auto data = list.is_object() ? list.find("data") : list.end();
  if (data == list.end() || !data->is_array()) return context_window_from_name(model);
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != model) continue;
    if (auto window = context_window_from_metadata(entry)) return window;
    // The first entry with this id decides, even when it names no window; later entries are not
    // looked at.
    return context_window_from_name(model);
  }
  return context_window_from_name(model);
}

sorted_json user_message(sorted_json content) { return {{"role", "user"}, {"content", std::move(content)}}; }

// Holds what the five chat probes have in common. Each probe varies only the content, the stream
// flag or the members it adds, and that difference is what the answer's status is taken to judge.
sorted_json chat_body(const std::string& model, sorted_json content, int max_tokens, bool stream) {
  return {
      {"model", model},
      {"messages", sorted_json::array({user_message(std::move(content))})},
      {"temperature", 0.0},
      {"max_tokens", max_tokens},
      {"stream", stream},
  };
}

sorted_json tools_member(bool is_zh) {
  sorted_json parameters = {
      {"type", "object"},
      {"properties", {{"ok", {{"type", "boolean"}}}}},
      {"required", sorted_json::array({"ok"})},
  };
  sorted_json function = {
      {"name", "capability_probe"},
      {"description", is_zh ? "能力探测" : "Capability probe"},
      {"parameters", std::move(parameters)},
  };
  // The outer braces list the array's elements and the inner pairs form one object, which gives
  // [{"type": "function", "function": {...}}].
  return sorted_json::array({{{"type", "function"}, {"function", std::move(function)}}});
}

}  // namespace

std::optional<int64_t> context_window_from_metadata(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // Keys on the entry itself win; the nested "metadata" object is searched only when none of them
  // holds a usable integer.
  if (auto number = first_known_key(entry)) return number;
  auto metadata = entry.find("metadata");
  if (metadata != entry.end() && metadata->is_object()) return first_known_key(*metadata);
  return std::nullopt;
}

std::optional<int64_t> context_window_from_name(std::string_view model) {
  // "128k" must stand before "8k", because it contains it: with the order reversed, "demo-128k"
  // would give 8000 and not 128000.
  static constexpr std::array<std::pair<std::string_view, int64_t>, 5> kHints{{
      {"128k", 128000}, {"64k", 64000}, {"32k", 32000}, {"16k", 16000}, {"8k", 8000}}};
  const std::string lower = lower_for_hints(model);
  for (const auto& [hint, window] : kHints) {
    if (lower.find(hint) != std::string::npos) return window;
  }
  return std::nullopt;
}

bool reasoning_by_name(std::string_view model) {
  const std::string lower = lower_for_hints(model);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The longer parts may stand anywhere in the name, but the two-character ones count only at its
  // start: "o3-mini" matches, while "foo3-chat" does not, although it contains "o3".
  return has("reason") || has("thinking") || has("deepseek-r") || has("deepseek-v4") || has("gpt-5") ||
         text::starts_with(lower, "o1") || text::starts_with(lower, "o3") || text::starts_with(lower, "o4");
}

std::string post_probe_request(const http::Client& client, const ModelSettings& settings, const sorted_json& body,
                               std::chrono::milliseconds timeout) {
  http::Request request = authorized(settings, "POST", http::endpoint_url(settings.baseUrl, "/chat/completions"));
  request.json_body(body);
  request.total_timeout = timeout;
  // Only the status counts: the exchange ends as soon as it is known.
  request.on_head = [](const http::ResponseHead&) { return false; };
  auto response = client.send(request);
  // Without a response nothing is known about the feature. Once a status arrives, anything but
  // success counts as "unsupported", whatever the reason for the refusal.
  if (!response.ok()) return kUnknown;
  return response->is_success() ? kSupported : kUnsupported;
}

ModelProviderCapabilities probe_capabilities(const http::Client& client, const ModelSettings& settings, bool is_zh,
                                             const ProbeTimeouts& timeouts) {
  // Trimmed here once, because the request bodies carry it and the prefix tests in
  // reasoning_by_name would miss "o1" behind a leading space.
  const std::string model = text::trim(settings.model);
  const std::string prompt = is_zh ? "请只回复 OK" : "Reply with OK only.";
  ModelProviderCapabilities found;
  found.contextWindow = probe_context_window(client, settings, timeouts.model_list);

  auto probe = [&](const sorted_json& body) { return post_probe_request(client, settings, body, timeouts.chat_probe); };

  sorted_json tools = chat_body(model, prompt, 8, false);
  tools["tools"] = tools_member(is_zh);
  // "auto" leaves the model free to answer in plain text; the probe asks whether the request is
  // accepted, not whether the tool gets called.
  tools["tool_choice"] = "auto";
  found.tools = probe(std::move(tools));

  // With an image, the content is an array of parts and not a string. The data URL carries the
  // picture inside the request, so the endpoint has nothing to fetch.
  sorted_json image_parts = sorted_json::array({
      {{"type", "text"}, {"text", prompt}},
      {{"type", "image_url"}, {"image_url", {{"url", kWhitePixelDataUrl}}}},
  });
  found.vision = probe(chat_body(model, std::move(image_parts), 8, false));

  // The prompt has to mention JSON, since chat endpoints may refuse the json_object format when no
  // message does.
  sorted_json json_mode = chat_body(model, R"(Return {"ok":true} only.)", 16, false);
  json_mode["response_format"] = {{"type", "json_object"}};
  found.jsonMode = probe(std::move(json_mode));

  // The stream itself is not read: the exchange ends at the response head, so acceptance of the
  // flag is what counts.
  found.streaming = probe(chat_body(model, prompt, 8, true));

  sorted_json reasoning = chat_body(model, prompt, 8, false);
  reasoning["reasoning_effort"] = "low";
  std::string reasoning_probe = probe(std::move(reasoning));
  // The name outranks the probe: "o3-mini" is "supported" even when the endpoint refused
  // reasoning_effort. For other names the probe's answer stands, "unknown" included.
  found.reasoning = reasoning_by_name(model) ? kSupported : reasoning_probe;

  // No request is made for audio or video, so neither can be reported as anything else.
  found.audio = kUnknown;
  found.video = kUnknown;
  found.source = "detected";
  found.checkedAt = util::now_ms();
  return found;
}

}  // namespace settings::capabilities
