// Reading a browser_automation request and reporting the worker's answer.
#include "skills/builtins/browser_request.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/net_address.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skills/builtins/args.h"

namespace skills::builtins {

namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string lookup(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_type_or_click(std::string_view action) { return action == "type" || action == "click"; }

std::string labelled(bool is_zh, std::string_view key, std::string_view value) {
  return lookup(is_zh, key) + ": " + std::string(value);
}

std::string string_or(const json& object, std::string_view key, std::string_view fallback) {
  return jsonx::get_string(object, key).value_or(std::string(fallback));
}

/// The address rule the worker's proxy applies, as data: the same table the
/// program's own requests are checked against, and this machine's interface
/// addresses as they are now (the loopback's are in the table already), one
/// range each.
sorted_json network_rule() {
  const net::InternalRanges& ranges = net::internal_ranges();
  sorted_json embedded = sorted_json::array();
  for (const auto& prefix : ranges.embedded_v4) embedded.push_back({{"cidr", prefix.cidr}, {"offset", prefix.offset}});
  std::vector<std::string> refused = ranges.refused;
  for (const std::string& own : net::own_addresses()) {
    if (own == "::1" || own.starts_with("127.")) continue;
    refused.push_back(own + (own.find(':') != std::string::npos ? "/128" : "/32"));
  }
  sorted_json rule;
  rule["embeddedV4"] = std::move(embedded);
  rule["publicPorts"] = net::public_ports_for_testing();
  rule["refused"] = std::move(refused);
  return rule;
}

}  // namespace

uint64_t browser_runner_seconds(int64_t timeout_ms, const BrowserRunLimits& limits) {
  uint64_t page_seconds = timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms / 1000) : 0;
  return std::max(page_seconds, limits.min_page_seconds) + limits.grace_seconds;
}

int64_t clamped_int_arg(const json& arguments, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  if (!arguments.is_object()) return fallback;
  auto member = arguments.find(key);
  if (member == arguments.end()) return fallback;
  auto value = jsonx::as_uint64(*member);
  if (!value) return fallback;
  return static_cast<int64_t>(std::clamp<uint64_t>(*value, static_cast<uint64_t>(low), static_cast<uint64_t>(high)));
}

Status check_browser_url(std::string_view url, bool is_zh) {
  std::string owned(url);
  constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(owned.c_str(), kFlags, nullptr));
  if (!uri) return fail(lookup(is_zh, "skills.browser.invalidUrl"));
  std::string scheme = text::ascii_lower(g_uri_get_scheme(uri.get()));
  if (!is_web_scheme(scheme)) return fail(lookup(is_zh, "skills.browser.urlScheme"));
  const char* host = g_uri_get_host(uri.get());
  // A web address without a host ("http://", "http:/path") names no page.
  if (host == nullptr || *host == '\0') return fail(lookup(is_zh, "skills.browser.invalidUrl"));
  return {};
}

Result<BrowserRequest> read_browser_request(const json& arguments, bool is_zh) {
  BrowserRequest request;
  request.action = TRY(required_text(arguments, "action", is_zh));
  request.url = TRY(required_text(arguments, "url", is_zh));
  TRY(check_browser_url(request.url, is_zh));
  if (request.action == "open_external") return request;

  request.timeoutMs =
      clamped_int_arg(arguments, "timeoutMs", kBrowserDefaultTimeoutMs, kBrowserMinTimeoutMs, kBrowserMaxTimeoutMs);
  request.maxTextChars = clamped_int_arg(arguments, "maxTextChars", kBrowserDefaultMaxTextChars,
                                         kBrowserMinTextChars, kBrowserMaxTextChars);
  request.selector = text::trim(text_arg(arguments, "selector"));
  request.text = text_arg(arguments, "text");
  request.waitForSelector = text::trim(text_arg(arguments, "waitForSelector"));
  if (is_type_or_click(request.action) && request.selector.empty()) {
    return fail(i18n::format_with_text(is_zh, "skills.browser.selectorRequired", "action", request.action));
  }
  if (request.action == "type" && request.text.empty()) return fail(lookup(is_zh, "skills.browser.textRequired"));
  return request;
}

std::string browser_worker_input(const BrowserRequest& request, const std::optional<std::filesystem::path>& output_path,
                                 const std::filesystem::path& project_root, bool is_zh) {
  sorted_json input;
  input["action"] = request.action;
  input["locale"] = is_zh ? "zh-CN" : "en";
  input["maxTextChars"] = request.maxTextChars;
  input["network"] = network_rule();
  input["outputPath"] = nullptr;
  if (output_path && text::is_valid_utf8(output_path->native())) input["outputPath"] = output_path->native();
  input["projectRoot"] = paths::display(project_root);
  input["selector"] = request.selector;
  input["text"] = request.text;
  input["timeoutMs"] = request.timeoutMs;
  input["url"] = request.url;
  input["waitForSelector"] = request.waitForSelector;
  return jsonx::dump(input);
}

std::string browser_invalid_result_message(bool is_zh, std::string_view output, std::string_view parse_error) {
  return lookup(is_zh, "skills.browser.invalidResult") + ": " + std::string(parse_error) + "\n" +
         labelled(is_zh, "skills.browser.rawOutput", output);
}

Result<std::string> browser_report(std::string_view worker_stdout, const BrowserRequest& request, bool is_zh) {
  std::string output = text::trim(worker_stdout);
  auto parsed = jsonx::parse(output);
  if (!parsed.ok()) return fail(browser_invalid_result_message(is_zh, output, parsed.error()));
  const json& answer = parsed.value();
  if (jsonx::get_bool(answer, "ok") != true) {
    return fail(string_or(answer, "message", lookup(is_zh, "skills.browser.failed")));
  }

  std::string title = string_or(answer, "title", "");
  std::vector<std::string> lines = {
      labelled(is_zh, "skills.browser.action", request.action),
      labelled(is_zh, "skills.browser.title", title.empty() ? lookup(is_zh, "skills.empty") : title),
      labelled(is_zh, "skills.browser.currentUrl", string_or(answer, "url", request.url)),
  };
  if (jsonx::get_bool(answer, "partial") == true) {
    lines.push_back((is_zh ? "状态: partial_result\n警告: " : "Status: partial_result\nWarning: ") +
                    string_or(answer, "warning", ""));
  }
  if (auto screenshot = jsonx::get_string(answer, "screenshot")) {
    lines.push_back(i18n::format_with_text(is_zh, "skills.browser.screenshotSaved", "path", *screenshot));
  }
  std::string page_text = text::trim(string_or(answer, "text", ""));
  if (!page_text.empty()) lines.push_back(lookup(is_zh, "skills.browser.pageText") + ":\n" + page_text);

  std::string report;
  for (const std::string& line : lines) {
    if (!report.empty()) report += '\n';
    report += line;
  }
  return report;
}

}  // namespace skills::builtins
