// The search-engine workers of the web search built-in: the three engines,
// one worker that fetches an engine's result page and turns it into text and
// candidate links, and the small text helpers that go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skills/builtins/result_channel.h"

namespace skills::builtins {

/// The engines, by id: "bing", "duckduckgo", "google".
enum class SearchEngine { Bing, DuckDuckGo, Google };

/// Environment variables that replace the engines' public hosts (tests point
/// them at a local server).
inline constexpr std::string_view kBingBaseUrlEnv = "VELTRIN_BING_BASE_URL";
inline constexpr std::string_view kDuckDuckGoBaseUrlEnv = "VELTRIN_DUCKDUCKGO_BASE_URL";
inline constexpr std::string_view kGoogleBaseUrlEnv = "VELTRIN_GOOGLE_BASE_URL";
inline constexpr std::string_view kBingBaseUrl = "https://www.bing.com";
inline constexpr std::string_view kDuckDuckGoBaseUrl = "https://html.duckduckgo.com";
inline constexpr std::string_view kGoogleBaseUrl = "https://www.google.com";

std::string_view engine_id(SearchEngine engine);
std::string_view engine_display_name(SearchEngine engine);
/// The result page of `encoded_query` (already encoded) asking for `count`
/// results: Bing "/search?q=..&count=..", DuckDuckGo "/html/?q=..", Google
/// "/search?q=..&num=..".
std::string engine_search_url(SearchEngine engine, std::string_view encoded_query, int64_t count);

/// Most text characters and candidate links one result page yields.
inline constexpr size_t kSearchPageTextChars = 8000;
inline constexpr size_t kSearchMaxLinks = 8;

/// Bounds of one engine request; shorter in tests.
inline constexpr std::chrono::milliseconds kSearchConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kSearchTotalTimeout{8000};
inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
    "Safari/537.36";

struct SearchHttpLimits {
  std::chrono::milliseconds connect = kSearchConnectTimeout;
  std::chrono::milliseconds total = kSearchTotalTimeout;
};

/// A usable result page.
struct SearchOutcome {
  std::string url;       // the result page that was requested
  std::string provider;  // engine id
  std::string text;      // page_text of the page, at most kSearchPageTextChars
  std::vector<std::string> links;  // at most kSearchMaxLinks, unique, in page order
};

/// What a worker sends: an outcome or a failure text.
using SearchMessage = std::variant<SearchOutcome, std::string>;
using SearchSender = ResultChannel<SearchMessage>::Sender;

/// The worker: fetches the engine's result page for `query` with the
/// "Accept-Language" value "<language>,en;q=0.8" and sends exactly one
/// message: the outcome, "<Engine> failed: <reason>" (the reason is the
/// client's text, "HTTP <code>" or a network failure text) or "<Engine>
/// returned a bot verification page. Search URL: <url>" (Chinese texts when
/// `is_zh`). A closed channel drops the message.
void run_search_engine(std::string query, std::string language, SearchEngine engine, int64_t count, bool is_zh,
                       SearchSender sender, SearchHttpLimits limits = {});

/// The outcome or failure text of one result page as received.
SearchMessage read_search_page(SearchEngine engine, const std::string& url, std::string_view body, bool is_zh);

/// Each UTF-8 byte: ASCII letters, digits, "-", ".", "_", "~" kept; space
/// as "+"; anything else as "%XX" (upper-case hex).
std::string encode_search_query(std::string_view text);

/// The candidate links of a result page, in page order: every href value,
/// unescaped, redirect wrappers ("uddg=", and on Google "q=") unwrapped,
/// stray punctuation trimmed; only http(s) links that are not the engines'
/// own search pages, scripts, style sheets or images; each once; at most
/// kSearchMaxLinks.
std::vector<std::string> extract_search_links(std::string_view body, SearchEngine engine);

/// The text after the first "<name>=" anywhere in `link`, up to the next "&"
/// or the end, undecoded; none without such an occurrence.
std::optional<std::string> query_param_value(std::string_view link, std::string_view name);

/// "+" as space and "%XX" as its byte (other "%" kept), then UTF-8 with
/// invalid sequences as U+FFFD.
std::string percent_decode(std::string_view text);

/// True when the lower-cased text holds a phrase of a bot-verification page
/// ("captcha", "unusual traffic", "人机验证", ...).
bool looks_like_bot_check(std::string_view text);

}  // namespace skills::builtins
