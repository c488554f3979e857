// The web search built-in: argument reading, the project and repository
// summaries, and the race of two engine workers against the deadline.
#include "skills/builtins/web_search.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/generation_registry.h"
#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/args.h"
#include "skills/builtins/local_project.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace {

constexpr std::string_view kVerificationNoteEn =
    "Verification note: search snippets alone are not enough for a final news or latest-information digest. "
    "Fetch candidate source pages, verify title/source/date/link, and if fewer verified items are available than "
    "requested, say so instead of inventing more.";
constexpr std::string_view kVerificationNoteZh =
    "核验要求：搜索摘要不足以作为最终新闻或最新信息整理。请继续读取候选来源页，确认标题、来源、日期和链接；"
    "可验证条数不足时要说明，不要硬凑。";
constexpr std::string_view kTimeoutEn = "Search timed out before any free provider returned usable results.";
constexpr std::string_view kTimeoutZh = "免费搜索源超时，没有返回可用结果。";

constexpr int64_t kDefaultMaxResults = 5;
constexpr int64_t kMaxMaxResults = 10;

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

// Bing is the fallback for the other two engines and takes DuckDuckGo as its own, so a pair never
// holds the same engine twice. Case and outer spaces do not matter: " DDG " gives DuckDuckGo, then
// Bing.
std::pair<SearchEngine, SearchEngine> engines_for(std::string_view provider) {
  std::string lowered = text::lower(text::trim(provider));
  if (lowered == "ddg" || lowered == "duck" || lowered == "duckduckgo") {
    return {SearchEngine::DuckDuckGo, SearchEngine::Bing};
  }
  if (lowered == "google" || lowered == "谷歌") return {SearchEngine::Google, SearchEngine::Bing};
  return {SearchEngine::Bing, SearchEngine::DuckDuckGo};
}

int64_t max_results_of(const json& arguments) {
  if (!arguments.is_object()) return kDefaultMaxResults;
  auto it = arguments.find("maxResults");
  if (it == arguments.end()) return kDefaultMaxResults;
  auto value = jsonx::as_uint64(*it);
  if (!value) return kDefaultMaxResults;
  // Clamped while still unsigned, so a value above the int64_t range becomes 10 instead of turning
  // negative in the cast; 0 becomes 1.
  return static_cast<int64_t>(std::clamp<uint64_t>(*value, 1, kMaxMaxResults));
}

std::string display_name_of_id(std::string_view id) {
  if (id == "duckduckgo") return "DuckDuckGo";
  if (id == "google") return "Google";
  return "Bing";
}

// One "  - name published link" line of a release element.
std::string release_line(const json& release) {
  std::string name = "release";
  std::string published;
  std::string link;
  if (release.is_object()) {
    // The tag stands in only when "name" is absent or no string; an empty name is kept as it is.
    // An element that is no object still yields a line, with "release" as its name and the other
    // two parts empty.
    if (auto value = jsonx::get_string(release, "name")) {
      name = *value;
    } else if (auto tag = jsonx::get_string(release, "tag_name")) {
      name = *tag;
    }
    published = jsonx::get_string(release, "published_at").value_or("");
    link = jsonx::get_string(release, "html_url").value_or("");
  }
  return "  - " + name + " " + published + " " + link;
}

// A failed request leaves a line with its error so that the summary can go on; an answer that is
// no JSON object adds nothing.
void add_metadata_lines(std::vector<std::string>& lines, const Result<json>& metadata, bool is_zh) {
  if (!metadata.ok()) {
    lines.push_back(labelled_line(is_zh, "Repository metadata unavailable", "仓库元信息不可用", metadata.error()));
    return;
  }
  const json& value = metadata.value();
  if (!value.is_object()) return;
  // Taken by value on purpose: the elements of an initializer list are const, so only a copy can
  // be moved from below. A field without a line is skipped.
  for (auto line : {github_field_line(value, "description", "Description", "简介", is_zh),
                    github_field_line(value, "html_url", "URL", "URL", is_zh),
                    github_field_line(value, "updated_at", "Updated", "更新时间", is_zh)}) {
    if (line) lines.push_back(std::move(*line));
  }
  auto stars = value.find("stargazers_count");
  if (stars != value.end()) {
    if (auto count = jsonx::as_uint64(*stars)) {
      lines.push_back(labelled_line(is_zh, "Stars", "Star 数", std::to_string(*count)));
    }
  }
}

void add_release_lines(std::vector<std::string>& lines, const Result<json>& releases, int64_t max_results,
                       bool is_zh) {
  if (!releases.ok() || !releases->is_array() || releases->empty()) return;
  lines.push_back(pick_text(is_zh, "Recent releases:", "最近版本："));
  // With max_results 10 at most 5 lines appear, with 3 at most 3; the loop also stops at the end
  // of the array. The cast relies on max_results not being negative, which max_results_of ensures.
  size_t shown = static_cast<size_t>(std::min(max_results, kMaxReleaseLines));
  for (size_t i = 0; i < releases->size() && i < shown; ++i) lines.push_back(release_line((*releases)[i]));
}

std::string failure_text(std::string_view query, const std::vector<std::string>& failures, bool is_zh) {
  std::vector<std::string> lines = {
      status_line(is_zh, "recoverable_error"),
      labelled_line(is_zh, "Query", "搜索词", query),
      pick_text(is_zh, "Failure summary", "失败摘要") + ":",
      join_lines(failures),
  };
  return join_lines(lines);
}

bool is_cancelled(const std::string& request_id) {
  auto cancelled = chat::stream::check_cancelled(request_id);
  return cancelled.ok() && cancelled.value();  // a failing check counts as not cancelled
}

// Starts one detached worker; its failure to start is reported like any
// other failure of that engine.
std::optional<std::string> start_worker(ResultChannel<SearchMessage>& channel, const WebSearchArgs& args,
                                        SearchEngine engine, bool is_zh, const WebSearchOptions& options) {
  try {
    // std::thread copies its arguments, so the worker holds its own query, language, limits and
    // sender. It needs that because it is detached: the caller may answer and return while the
    // request is still running.
    std::thread(run_search_engine, args.query, args.language, engine, args.maxResults, is_zh, channel.sender(),
                options.engineLimits)
        .detach();
    return std::nullopt;
  } catch (const std::system_error& error) {
    std::string name(engine_display_name(engine));
    std::string reason = std::string("could not start the search worker: ") + error.what();
    return is_zh ? name + " 搜索失败：" + reason : name + " failed: " + reason;
  }
}

}  // namespace

Result<WebSearchArgs> read_web_search_args(const json& arguments, bool is_zh) {
  WebSearchArgs args;
  args.query = TRY(required_text(arguments, "query", is_zh));
  // Assigns the pair in order: the chosen engine to first, its fallback to second.
  std::tie(args.first, args.second) = engines_for(text_arg(arguments, "provider"));
  args.maxResults = max_results_of(arguments);
  args.language = optional_text(arguments, "language", is_zh ? "zh-CN" : "en-US");
  return args;
}

Result<json> github_json_for_search(const std::string& url, const WebSearchOptions& options) {
  return github_json(url, options.githubConnect, options.githubTotal, kWebSearchUserAgent);
}

// Sends two requests one after the other, each under its own time-outs: first the metadata, then
// the releases. The status line is fixed before either runs, so it reads "ok" whatever they bring
// back.
std::string repository_summary(const RepoRef& ref, std::string_view query, int64_t max_results, bool is_zh,
                               const WebSearchOptions& options) {
  std::vector<std::string> lines = {
      status_line(is_zh, "ok"),
      labelled_line(is_zh, "Search provider", "搜索来源", "GitHub"),
      labelled_line(is_zh, "Query", "搜索词", query),
      labelled_line(is_zh, "Repository", "仓库", ref.owner + "/" + ref.repo),
  };
  std::string api_url = github_repo_api_url(ref);
  add_metadata_lines(lines, github_json_for_search(api_url, options), is_zh);
  // Asks for max_results releases, though add_release_lines shows no more than kMaxReleaseLines of
  // them.
  auto releases = github_json_for_search(api_url + "/releases?per_page=" + std::to_string(max_results), options);
  add_release_lines(lines, releases, max_results, is_zh);
  return join_lines(lines);
}

std::string search_success_text(const SearchOutcome& outcome, std::string_view query, bool is_zh) {
  std::string notes = pick_text(is_zh, kVerificationNoteEn, kVerificationNoteZh) + "\n" +
                      pick_text(is_zh, "Candidate source URLs:", "候选来源链接：") + "\n";
  // Says outright that no link was found, so the heading above is not left without an entry.
  // Otherwise the links are numbered from 1 in the order the outcome holds them.
  if (outcome.links.empty()) {
    notes += pick_text(is_zh, "  (none extracted from this search page)", "  （这个搜索页没有提取到明确来源链接）");
  } else {
    std::vector<std::string> candidates;
    for (size_t i = 0; i < outcome.links.size(); ++i) {
      candidates.push_back("  " + std::to_string(i + 1) + ". " + outcome.links[i]);
    }
    notes += join_lines(candidates);
  }
  std::vector<std::string> lines = {
      status_line(is_zh, "ok"),
      labelled_line(is_zh, "Search provider", "搜索来源", display_name_of_id(outcome.provider)),
      labelled_line(is_zh, "Query", "搜索词", query),
      std::string(i18n::lookup(is_zh, "skills.browser.currentUrl")) + ": " + outcome.url,
      notes,
      pick_text(is_zh, "Search result text", "搜索结果文本") + ":",
      outcome.text,
  };
  return join_lines(lines);
}

// Starts both engines at once, then takes messages until one is a result page, the request is
// cancelled, the channel closes or the wait is over. Each way out except the first ends in the
// failure text. The second engine therefore does not wait for the first to fail; "first" and
// "second" only set the order of starting.
std::string await_search_outcome(ResultChannel<SearchMessage>& channel, const WebSearchArgs& args,
                                 const std::string& request_id, bool is_zh, const WebSearchOptions& options) {
  std::vector<std::string> failures;
  for (SearchEngine engine : {args.first, args.second}) {
    // A worker that could not start is noted like a failed search, and the other engine still gets
    // its chance.
    if (auto failed = start_worker(channel, args, engine, is_zh, options)) failures.push_back(std::move(*failed));
  }
  // The clock starts after both workers were launched, so launching them does not use up the wait.
  // It is a steady clock, so a change of the system time cannot stretch or cut the wait.
  auto start = std::chrono::steady_clock::now();
  while (true) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= options.wait) break;
    // Checked before each receive, so a cancel is noticed after about one slice. Its text joins
    // the failures already collected, and the answer is still a failure summary, not an error.
    if (is_cancelled(request_id)) {
      failures.emplace_back(i18n::lookup(is_zh, "chat.cancelled"));
      break;
    }
    std::optional<SearchMessage> message;
    // The last slice is shortened to what remains: with a wait of 14000 ms and 13900 ms gone, it
    // lasts 100 ms instead of 250. Elapsed is below the wait here, so the time passed on is above
    // zero.
    auto waited = channel.receive_for(std::min(options.wait - elapsed, options.pollSlice), message);
    if (waited == ResultChannel<SearchMessage>::Wait::Closed) break;
    if (waited == ResultChannel<SearchMessage>::Wait::Empty) continue;
    // The first result page decides: failures collected so far are dropped and the other engine's
    // message is no longer read. A failure text is stored instead, and the loop goes on waiting
    // for the other engine.
    if (auto* outcome = std::get_if<SearchOutcome>(&*message)) return search_success_text(*outcome, args.query, is_zh);
    failures.push_back(std::get<std::string>(std::move(*message)));
  }
  // The time-out text is used only when nothing else was recorded. If one engine failed and the
  // other stayed silent until the end, the answer lists just that failure.
  if (failures.empty()) failures.push_back(pick_text(is_zh, kTimeoutEn, kTimeoutZh));
  return failure_text(args.query, failures, is_zh);
}

// Tries the sources in a fixed order: the local project, a repository named in the query, then the
// engines. The first two return without opening a channel or starting a worker, and request_id is
// consulted only while waiting for the engines.
Result<std::string> web_search(const json& arguments, const std::string& request_id, bool is_zh,
                               const WebSearchOptions& options) {
  WebSearchArgs args = TRY(read_web_search_args(arguments, is_zh));
  // Only the test sees the lowercased query; the summaries get it as the user typed it, trimmed.
  // When no project summary comes back, the query goes on to the repository check and then to the
  // engines.
  if (mentions_local_project(text::lower(args.query))) {
    auto summary = options.projectStart ? local_project_summary_from(*options.projectStart, args.query, is_zh)
                                        : local_project_summary(args.query, is_zh);
    if (summary) return *summary;
  }
  if (auto ref = find_repo_reference(args.query)) {
    return repository_summary(*ref, args.query, args.maxResults, is_zh, options);
  }
  ResultChannel<SearchMessage> channel;
  return await_search_outcome(channel, args, request_id, is_zh, options);
}

Result<std::string> run_web_search(const BuiltinCall& call) {
  return web_search(call.arguments, call.requestId, call.isZh);
}

}  // namespace skills::builtins
