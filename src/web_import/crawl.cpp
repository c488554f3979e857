// The breadth-first crawl, robots.txt rules and the link scan.
#include "web_import/crawl.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <set>

#include "i18n/catalogue.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "web_import/crawl_cancel.h"
#include "web_import/html_scan.h"
#include "web_import/page_fetch.h"

namespace web_import::crawl {

namespace {

// Crawls breadth first from one start URL and turns the result into the preview JSON. crawl_site
// takes URLs from the front of a queue, drops those already visited or excluded by robots.txt,
// fetches the rest and appends same-host links one level deeper. The robots rules are loaded
// before the loop because each URL is checked against them before its fetch. preview_web_crawl
// runs this on the blocking pool and shares a stop flag with it, so a cancelled preview can answer
// before the worker ends.
struct QueueEntry {
  Url url;
  uint64_t depth;
};

std::vector<std::string> load_rules(const CrawlClient& client, const Url& start) {
  // A site that moved (a bare domain to "www.") keeps its rules where it went.
  auto response = client.get(start.with_path("/robots.txt"), {}, RedirectScope::AnyHost);
  // The status is not looked at: an error page yields rules only if it
  // happens to hold Disallow lines.
  if (!response.ok()) return {};
  return disallow_rules(text::to_valid_utf8(response->body));
}

bool reads_links(const Limits& limits, const QueueEntry& entry,
                 const std::optional<extract::html::FetchedResponse>& source) {
  // The depth is that of the page itself; its links are queued at depth + 1. With a limit of 1 the
  // start page (0) is read for links, but the pages it leads to (1) are not.
  return limits.site_mode && entry.depth < limits.depth && source &&
         source->content_type.find("html") != std::string::npos;
}

/// The pause between pages, cut short when the crawl is stopped.
void pause(std::chrono::milliseconds delay, const std::atomic<bool>* stop) {
  // Sleeps in slices of at most kStopPoll towards a fixed deadline, so a 120 ms delay takes about
  // 50, 50 and 20 ms with a look at the flag before each.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!is_stopped(stop)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    runtime::sleep_for(std::min(left, kStopPoll));
  }
}

}  // namespace

Limits limits_of(const WebCrawlConfig& config) {
  Limits limits{};
  limits.pages = config.max_pages == 0 ? 1 : std::min(config.max_pages, kMaxPages);
  limits.depth = config.max_depth == 0 ? 1 : std::min(config.max_depth, kMaxDepth);
  // The cap is applied while the value is still unsigned, so a huge delay cannot overflow the
  // signed millisecond count; 9000 becomes 5000.
  limits.delay = std::chrono::milliseconds(std::min<uint64_t>(config.delay_ms, kMaxDelay.count()));
  // With any other mode no links are read, so the queue never holds more than the start page.
  limits.site_mode = config.mode == "site";
  return limits;
}

std::vector<std::string> disallow_rules(std::string_view robots_txt) {
  std::vector<std::string> rules;
  for (std::string_view line : extract::html::split_lines(robots_txt)) {
    std::string_view trimmed = text::trim_view(line);
    if (!text::starts_with(trimmed, "Disallow:")) continue;
    // "Disallow:" is 9 characters long, so "Disallow: /private" leaves "/private" after trimming.
    std::string rule = text::trim(trimmed.substr(9));
    if (!rule.empty()) rules.push_back(std::move(rule));
  }
  return rules;
}

bool is_disallowed(const std::vector<std::string>& rules, std::string_view path) {
  return excluding_rule(rules, path) != nullptr;
}

const std::string* excluding_rule(const std::vector<std::string>& rules, std::string_view path) {
  auto found = std::find_if(rules.begin(), rules.end(),
                            [&](const std::string& rule) { return rule != "/" && text::starts_with(path, rule); });
  // The pointer refers into `rules` and is valid only while that vector lives unchanged.
  return found == rules.end() ? nullptr : &*found;
}

std::string visit_key(const Url& url) {
  std::string key = url.without_fragment().serialized();
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::vector<Url> extract_links(std::string_view body, const Url& base) {
  std::vector<Url> links;
  size_t pos = 0;
  for (;;) {
    size_t at = extract::html::find_ci(body, "href=", pos);
    if (at == std::string_view::npos) break;
    size_t quote_at = at + 5;
    if (quote_at >= body.size()) break;
    char quote = body[quote_at];
    if (quote != '"' && quote != '\'') {
      // An unquoted value is not taken as a link; the search goes on from its first character.
      pos = quote_at;
      continue;
    }
    size_t close = body.find(quote, quote_at + 1);
    // Without a closing quote the value has no end, so the scan stops and keeps the links found so
    // far.
    if (close == std::string_view::npos) break;
    auto resolved = base.resolve(text::trim(body.substr(quote_at + 1, close - quote_at - 1)));
    if (resolved && resolved->is_http()) links.push_back(resolved->without_fragment());
    pos = close + 1;
  }
  return links;
}

Result<CrawlOutcome> crawl_site(const WebCrawlConfig& config, const CrawlSettings& settings,
                                const std::atomic<bool>* stop) {
  const std::string start_text = text::trim(config.start_url);
  const Limits limits = limits_of(config);
  Url start = TRY(Url::parse(start_text));
  // The start page's host is the one the user typed.
  CrawlSettings own = settings;
  // Must be set before the client is created, because the settings are moved into it.
  own.user_host = start.host().value_or("");
  CrawlClient client = TRY(CrawlClient::create(std::move(own)));
  // The host the crawl stays on: the start page's, or the one it redirected
  // to (links are read against the address that answered).
  std::optional<std::string> crawl_host = start.host();
  std::vector<std::string> rules;
  if (config.respect_robots_txt) rules = load_rules(client, start);

  CrawlOutcome outcome;
  auto skip = [&outcome](const Url& url, std::string reason) {
    outcome.skipped.push_back({url.serialized(), std::move(reason)});
    ++outcome.skipped_count;
  };
  std::deque<QueueEntry> queue{{start, 0}};
  std::set<std::string> visited;
  bool start_taken = false;
  while (!queue.empty() && !is_stopped(stop)) {
    QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    // Only fetched pages count towards the limit; skipped URLs do not use it up.
    if (outcome.pages.size() >= limits.pages) break;
    // Links are queued without a duplicate check, so one URL may wait here several times; a failed
    // insert means it was already handled.
    if (!visited.insert(visit_key(entry.url)).second) continue;
    const bool is_start = !start_taken;
    start_taken = true;
    if (const std::string* rule = rules.empty() ? nullptr : excluding_rule(rules, entry.url.path())) {
      skip(entry.url, "Excluded by robots.txt (Disallow: " + *rule + ")");
      continue;
    }
    auto fetched = extract::html::fetch_page(client, entry.url, stop,
                                             is_start ? RedirectScope::AnyHost : RedirectScope::SameHost);
    if (!fetched.ok()) {
      skip(entry.url, fetched.error());
      continue;
    }
    outcome.pages.push_back(std::move(fetched->page));
    if (fetched->response) {
      const Url& answered = fetched->response->final_url;
      // Marks the redirect target too: after /old leads to /new, a later link to /new is not
      // fetched again.
      visited.insert(visit_key(answered));
      // Has to happen before the links are read, since they are compared with this host.
      if (is_start) crawl_host = answered.host();
    }
    if (reads_links(limits, entry, fetched->response)) {
      for (Url& link : extract_links(fetched->response->body, fetched->response->final_url)) {
        if (link.host() == crawl_host) queue.push_back({std::move(link), entry.depth + 1});
      }
    }
    // Excluded and failed URLs have left the iteration before this point, so they cause no pause.
    if (limits.delay.count() > 0) pause(limits.delay, stop);
  }
  return outcome;
}

namespace {

Error cancelled(bool is_zh) { return fail(std::string(i18n::lookup(is_zh, "knowledge.webCrawlCancelled"))); }

}  // namespace

Result<json> preview_web_crawl(const WebCrawlConfig& config, const CrawlSettings& settings) {
  const bool is_zh = settings.is_zh;
  const std::string start_text = text::trim(config.start_url);
  Url start = TRY(Url::parse(start_text));
  if (!start.is_http()) return fail("Only http:// and https:// URLs are supported.");
  RunningCrawl listed;
  // The task owns copies of the settings and a share of the flag, because it may still be running
  // after this function has returned.
  auto running = runtime::spawn_blocking(
      [config, settings, flag = listed.flag()] { return crawl_site(config, settings, flag.get()); });
  // The crawl may be inside a fetch that only its own time-out ends; the
  // page gets its answer without waiting for that.
  while (running.wait_for(kStopPoll) != std::future_status::ready) {
    if (is_stopped(listed.flag().get())) return cancelled(is_zh);
  }
  Result<CrawlOutcome> outcome = fail("");
  try {
    // An exception thrown in the worker is rethrown by get() and becomes an ordinary error here.
    outcome = running.get();
  } catch (const std::exception& error) {
    return fail(std::string("Web crawl task failed: ") + error.what());
  }
  // A stopped crawl returns normally with the pages it has, and may finish before the polling loop
  // sees the flag. Without this second look a cancelled preview would answer with a partial
  // result.
  if (is_stopped(listed.flag().get())) return cancelled(is_zh);
  if (!outcome.ok()) return outcome.take_error();
  WebCrawlPreview preview{start_text, std::move(outcome->pages), outcome->skipped_count, std::move(outcome->skipped)};
  return preview_to_json(preview);
}

}  // namespace web_import::crawl
