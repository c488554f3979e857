// The web search built-in: a summary of the local project or of a GitHub
// repository when the query names one, otherwise two search engines raced on
// worker threads, the first usable result page winning. Network trouble is
// answered as a "recoverable_error" text, never as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/github_repo.h"
#include "skills/builtins/search_engines.h"

namespace skills::builtins {

/// Longest wait for the engines, and the slice between cancellation checks.
inline constexpr std::chrono::milliseconds kWebSearchWait{14000};
inline constexpr std::chrono::milliseconds kWebSearchPollSlice{250};
/// Bounds and user agent of the repository summary's requests.
inline constexpr std::chrono::milliseconds kGithubSearchConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kGithubSearchTotalTimeout{8000};
inline constexpr std::string_view kWebSearchUserAgent = "Veltrin/0.5 web_search";
/// Release lines a repository summary shows at most.
inline constexpr int64_t kMaxReleaseLines = 5;

/// What the tool may be told besides its arguments; tests shorten the waits
/// and choose where the project search starts.
struct WebSearchOptions {
  std::chrono::milliseconds wait = kWebSearchWait;
  std::chrono::milliseconds pollSlice = kWebSearchPollSlice;
  SearchHttpLimits engineLimits;
  std::chrono::milliseconds githubConnect = kGithubSearchConnectTimeout;
  std::chrono::milliseconds githubTotal = kGithubSearchTotalTimeout;
  /// Where the local project is looked for; the working directory when unset.
  std::optional<std::filesystem::path> projectStart;
};

/// The arguments as the tool reads them.
struct WebSearchArgs {
  std::string query;     // trimmed, required
  SearchEngine first = SearchEngine::Bing;   // the selected provider
  SearchEngine second = SearchEngine::DuckDuckGo;  // its fallback
  int64_t maxResults = 5;   // 1..10
  std::string language;  // the engines' preferred language
};

/// Reads `query` (blank: "skills.missingArg"), `provider` ("ddg", "duck",
/// "duckduckgo": DuckDuckGo then Bing; "google", "谷歌": Google then Bing;
/// anything else: Bing then DuckDuckGo), `maxResults` (a non-negative
/// integer clamped into 1..10, else 5) and `language` (blank: "zh-CN" or
/// "en-US" by the UI language).
Result<WebSearchArgs> read_web_search_args(const json& arguments, bool is_zh);

/// The tool: a missing query is the only error; every other outcome is a
/// success text (the local project, a repository, a result page, or the
/// failure summary naming what went wrong). Waits at most `options.wait`
/// for the engines and answers at once when `request_id` is cancelled.
Result<std::string> web_search(const json& arguments, const std::string& request_id, bool is_zh,
                               const WebSearchOptions& options = {});

/// The repository summary: metadata and up to min(maxResults, 5) recent
/// releases. A failed metadata request becomes its own line; a failed
/// releases request adds nothing.
std::string repository_summary(const RepoRef& ref, std::string_view query, int64_t max_results, bool is_zh,
                               const WebSearchOptions& options = {});

/// github_json with the web search's client (user agent, time-outs).
Result<json> github_json_for_search(const std::string& url, const WebSearchOptions& options = {});

/// Waits for the first outcome of the engines whose workers send on
/// `channel`, checking `request_id` for cancellation between slices; the
/// success text of the first outcome, or the failure text with every
/// failure that arrived (the time-out text when none did).
std::string await_search_outcome(ResultChannel<SearchMessage>& channel, const WebSearchArgs& args,
                                 const std::string& request_id, bool is_zh, const WebSearchOptions& options);

/// The success text of one result page.
std::string search_success_text(const SearchOutcome& outcome, std::string_view query, bool is_zh);

/// The built-in as the dispatcher runs it.
Result<std::string> run_web_search(const BuiltinCall& call);

}  // namespace skills::builtins
