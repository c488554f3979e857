// The crawl behind a preview: the start page and, in site mode, same-host
// pages reached by links, breadth first, within page and depth limits,
// optionally honouring robots.txt "Disallow:" lines, pausing after each page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "web_import/crawl_client.h"
#include "web_import/crawl_records.h"

namespace web_import::crawl {

inline constexpr uint32_t kMaxPages = 100;
inline constexpr uint64_t kMaxDepth = 5;
inline constexpr std::chrono::milliseconds kMaxDelay{5000};

struct CrawlOutcome {
  std::vector<WebCrawlPage> pages;
  uint64_t skipped_count = 0;
  std::vector<SkippedPage> skipped;  // one per skipped URL, with its reason
};

/// Effective limits of a config: 0 pages or depth counts as 1, pages are
/// capped at kMaxPages, depth at kMaxDepth and the delay at kMaxDelay.
struct Limits {
  uint32_t pages;
  uint64_t depth;
  std::chrono::milliseconds delay;
  bool site_mode;
};
Limits limits_of(const WebCrawlConfig& config);

/// Runs the crawl with a client of its own (blocking). Fails only when the
/// client cannot be made or the start URL does not parse; pages that a rule
/// excludes or whose fetch fails are counted as skipped, each with its
/// reason. The start page (and robots.txt) may redirect to another host; the
/// crawl then stays on that host and reads links against the address that
/// answered. A raised `stop` flag ends the crawl early with the pages read
/// so far (a fetch under way runs to its own end first).
Result<CrawlOutcome> crawl_site(const WebCrawlConfig& config, const CrawlSettings& settings = {},
                                const std::atomic<bool>* stop = nullptr);

/// The rule texts of every "Disallow:" line, in line order; an empty rule
/// is none. Groups, Allow lines and comments are not interpreted.
std::vector<std::string> disallow_rules(std::string_view robots_txt);

/// Whether a rule other than "/" is a byte prefix of `path`.
bool is_disallowed(const std::vector<std::string>& rules, std::string_view path);
/// The first such rule, or null.
const std::string* excluding_rule(const std::vector<std::string>& rules, std::string_view path);

/// The visited-set key: the serialisation without fragment and without any
/// trailing "/".
std::string visit_key(const Url& url);

/// Every quoted href value of `body`, resolved against `base`, fragment
/// removed, http(s) only, in the order found.
std::vector<Url> extract_links(std::string_view body, const Url& base);

/// The preview command: checks the start URL ("Only http:// and https://
/// URLs are supported." for other schemes, the parser's text when it does
/// not parse), crawls on the blocking pool and answers the preview. While
/// it waits the crawl is listed as running; once cancelled it answers the
/// catalogue text "knowledge.webCrawlCancelled" in the settings' language at
/// once and leaves the crawl to wind down on its own.
Result<json> preview_web_crawl(const WebCrawlConfig& config, const CrawlSettings& settings = {});

}  // namespace web_import::crawl
