// The web fetch built-in: the readable text of one http(s) page named by the
// model, or, for a GitHub repository page, its metadata and README through
// the REST API. A worker thread does the network work while the caller waits
// a bounded time and watches for cancellation; a page that cannot be had in
// time is answered with a "recoverable_error" text.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/github_repo.h"
#include "skills/builtins/result_channel.h"

namespace skills::builtins {

/// Longest wait for the worker, and the slice between cancellation checks.
inline constexpr std::chrono::milliseconds kWebFetchWait{8000};
inline constexpr std::chrono::milliseconds kWebFetchPollSlice{100};
/// Bounds and user agent of every request of the worker.
inline constexpr std::chrono::milliseconds kWebFetchConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kWebFetchTotalTimeout{10000};
inline constexpr std::string_view kWebFetchUserAgent = "Veltrin/0.5 web_fetch";
/// The range `maxTextChars` is clamped into, and its default.
inline constexpr int64_t kMinTextChars = 1000;
inline constexpr int64_t kMaxTextChars = 30000;
inline constexpr int64_t kDefaultTextChars = 12000;

struct WebFetchOptions {
  std::chrono::milliseconds wait = kWebFetchWait;
  std::chrono::milliseconds pollSlice = kWebFetchPollSlice;
  std::chrono::milliseconds connect = kWebFetchConnectTimeout;
  std::chrono::milliseconds total = kWebFetchTotalTimeout;
  /// Raised once the caller stopped waiting (a cancel or the wait's end), so
  /// the worker's page request ends instead of running on by itself.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

using FetchSender = ResultChannel<std::string>::Sender;

/// `maxTextChars`: a non-negative JSON integer clamped into 1000..30000;
/// anything else 12000.
int64_t read_max_text_chars(const json& arguments);

/// The tool. Errors: a missing `url` ("skills.missingArg"), one that is no
/// absolute URL ("skills.browser.invalidUrl"), a scheme other than http(s)
/// ("skills.browser.urlScheme"), all before any request; the "chat.cancelled"
/// text when `request_id` is cancelled while waiting. Everything else is a
/// success text, the time-out answer included.
Result<std::string> web_fetch(const json& arguments, const std::string& request_id, bool is_zh,
                              const WebFetchOptions& options = {});

/// The worker: sends exactly one answer for `url` (the trimmed text as the
/// model gave it): the repository summary of a GitHub repository address,
/// else the page's text or its failure answer. A closed channel drops it.
void fetch_page(std::string url, int64_t max_text_chars, bool is_zh, FetchSender sender,
                WebFetchOptions options = {});

/// The repository a github.com (or www.github.com) page address names by
/// its first two path pieces, trimmed, trailing ".git" removed from the
/// second; none for another host or when either piece is empty. No
/// character rule: the API answers for names it does not know.
std::optional<RepoRef> github_page_repository(const std::string& url);

/// The answer fetch_page would send, computed on the calling thread.
std::string fetch_page_answer(const std::string& url, int64_t max_text_chars, bool is_zh,
                              const WebFetchOptions& options = {});

/// The README text of a REST API "readme" answer, or the reason it is
/// unavailable: no string "content" ("README response missing content"), an
/// "encoding" other than "base64" ("unsupported README encoding: <name>"),
/// content that is no standard Base64 once line feeds are removed, or bytes
/// that are no UTF-8.
Result<std::string> decode_readme(const json& value);

/// Standard Base64 (with "=" padding) to bytes; the error names the first
/// offending offset.
Result<std::string> decode_base64(std::string_view text);

/// The built-in as the dispatcher runs it.
Result<std::string> run_web_fetch(const BuiltinCall& call);

}  // namespace skills::builtins
