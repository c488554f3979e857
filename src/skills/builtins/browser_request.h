// The checked request of one browser_automation call and the worker's
// answer turned into the report the model reads. Nothing here starts a
// process; browser_automation.cpp does that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

inline constexpr int64_t kBrowserDefaultTimeoutMs = 15000;
inline constexpr int64_t kBrowserMinTimeoutMs = 1000;
inline constexpr int64_t kBrowserMaxTimeoutMs = 30000;
inline constexpr int64_t kBrowserDefaultMaxTextChars = 4000;
inline constexpr int64_t kBrowserMinTextChars = 500;
inline constexpr int64_t kBrowserMaxTextChars = 12000;

/// How long the worker process may run beyond the page's own time limit:
/// node, the library and the browser need time to start and to close. Tests
/// shorten both.
struct BrowserRunLimits {
  uint64_t min_page_seconds = 5;
  uint64_t grace_seconds = 20;
};

/// The runner's limit in seconds: the larger of `timeout_ms` / 1000 and
/// min_page_seconds, plus grace_seconds (35 for the default request).
uint64_t browser_runner_seconds(int64_t timeout_ms, const BrowserRunLimits& limits = {});

/// The member `key` when it is a non-negative JSON integer, clamped to
/// [low, high]; `fallback` for anything else (missing, negative, fractional,
/// text).
int64_t clamped_int_arg(const json& arguments, std::string_view key, int64_t fallback, int64_t low, int64_t high);

/// Fails with "skills.browser.invalidUrl" unless `url` parses as an absolute
/// URL (an http or https one needs a host), then with
/// "skills.browser.urlScheme" unless its scheme is http or https.
Status check_browser_url(std::string_view url, bool is_zh);

/// A request whose arguments passed every check that needs no file system.
struct BrowserRequest {
  std::string action;  // trimmed
  std::string url;     // trimmed, as the model gave it
  std::string selector;
  std::string text;  // unchanged
  std::string waitForSelector;
  int64_t timeoutMs = kBrowserDefaultTimeoutMs;
  int64_t maxTextChars = kBrowserDefaultMaxTextChars;
};

/// Reads and checks the arguments in order: action and url (missing
/// argument), the url rules, the two numbers, a selector for "click" and
/// "type" ("skills.browser.selectorRequired") and a non-empty string `text`
/// for "type" ("skills.browser.textRequired").
Result<BrowserRequest> read_browser_request(const json& arguments, bool is_zh);

/// The worker's standard input: compact JSON with sorted keys. `output_path`
/// is the screenshot target (null when absent or not valid UTF-8); `network`
/// carries the outbound address rule the worker's proxy enforces.
std::string browser_worker_input(const BrowserRequest& request, const std::optional<std::filesystem::path>& output_path,
                                 const std::filesystem::path& project_root, bool is_zh);

/// "skills.browser.invalidResult: <parse error>\nskills.browser.rawOutput:
/// <output>" in the UI language.
std::string browser_invalid_result_message(bool is_zh, std::string_view output, std::string_view parse_error);

/// The report of the worker's standard output: its trimmed text parsed as
/// JSON. Fails with browser_invalid_result_message when it does not parse,
/// with the worker's `message` (or "skills.browser.failed") unless `ok` is
/// true. Otherwise the action, title, URL, partial status, screenshot and
/// page-text lines.
Result<std::string> browser_report(std::string_view worker_stdout, const BrowserRequest& request, bool is_zh);

}  // namespace skills::builtins
