// Search-engine result pages: requests, bot-page detection, candidate links
// and page text.
#include "skills/builtins/search_engines.h"

#include <algorithm>
#include <array>

#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/form_encode.h"
#include "skills/builtins/page_text.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace {

// Each phrase is searched for as a substring of lower-cased text, so a new entry must be written
// in lower case or it can never match. A single hit is enough to turn a page into a failure text.
constexpr std::array<std::string_view, 10> kBotPhrases = {
    "please complete the following challenge",
    "unusual traffic",
    "verify you are human",
    "captcha",
    "robot or human",
    "are you a robot",
    "detected unusual",
    "人机验证",
    "机器人验证",
    "验证您是真人",
};

// Links that lead back into the engines themselves, or to scripts.
constexpr std::array<std::string_view, 5> kRefusedLinkParts = {
    "duckduckgo.com", "bing.com/search", "google.com/search", "google.com/preferences", "javascript:",
};
constexpr std::array<std::string_view, 4> kRefusedLinkEndings = {".css", ".js", ".png", ".svg"};

bool is_href_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Ends an href value written without quotes: whitespace, the tag's closing bracket or a quote
// character.
bool is_unquoted_end(char c) { return is_href_space(c) || c == '"' || c == '\'' || c == '>'; }

bool is_stray_link_char(char c) {
  return c == '"' || c == '\'' || c == ')' || c == ',' || c == '<' || c == '>' || c == ']' || c == '}';
}

std::string replace_all(std::string value, std::string_view from, std::string_view to) {
  return i18n::replace_placeholder(value, from, to);
}

std::string_view strip_stray_chars(std::string_view link) {
  while (!link.empty() && is_stray_link_char(link.front())) link.remove_prefix(1);
  while (!link.empty() && is_stray_link_char(link.back())) link.remove_suffix(1);
  return link;
}

// The link an href value stands for, before the keep rules.
std::string resolve_href(std::string_view raw, SearchEngine engine) {
  // Entities are undone before any parameter is read, because query_param_value cuts at the first
  // "&". A wrapped target spelled with "&#x2F;" would otherwise lose everything from its first
  // slash on.
  std::string value = replace_all(std::string(raw), "&amp;", "&");
  value = replace_all(std::move(value), "&#x2F;", "/");
  value = replace_all(std::move(value), "&#47;", "/");
  value = text::trim(value);
  if (value.starts_with("//")) value = "https:" + value;
  if (auto target = query_param_value(value, "uddg")) {
    value = percent_decode(*target);
  } else if (engine == SearchEngine::Google) {
    // Limited to Google because "q=" is matched anywhere in a link; for another engine, an
    // ordinary result that carries a "q" parameter would be replaced by that parameter's value. A
    // Google link without "q=" stays as it is.
    if (auto target = query_param_value(value, "q")) value = percent_decode(*target);
  }
  // The stripped view points into the local value, so it is copied into a new string before that
  // value goes away.
  return std::string(strip_stray_chars(value));
}

bool is_candidate_link(std::string_view link) {
  if (!link.starts_with("http://") && !link.starts_with("https://")) return false;
  // The refused parts and endings are lower case, so they are compared with a lowered copy; the
  // link itself keeps its case, which matters in paths.
  std::string lowered = text::lower(link);
  for (std::string_view part : kRefusedLinkParts) {
    if (lowered.find(part) != std::string::npos) return false;
  }
  for (std::string_view ending : kRefusedLinkEndings) {
    if (lowered.ends_with(ending)) return false;
  }
  return true;
}

// The raw value of the href whose "=" ends just before `pos`; moves `pos`
// past it. `at_end` is set when an unclosed quote took the rest of the body.
std::string_view read_href_value(std::string_view body, size_t& pos, bool& at_end) {
  while (pos < body.size() && is_href_space(body[pos])) ++pos;
  if (pos < body.size() && (body[pos] == '"' || body[pos] == '\'')) {
    char quote = body[pos++];
    size_t close = body.find(quote, pos);
    if (close == std::string_view::npos) {
      // The rest of the body is still handed back as one last value. The flag then stops the loop
      // in extract_search_links, as no further href can follow.
      at_end = true;
      std::string_view rest = body.substr(pos);
      pos = body.size();
      return rest;
    }
    std::string_view value = body.substr(pos, close - pos);
    pos = close + 1;
    return value;
  }
  // For an unquoted value the ending character is not consumed. The caller still moves forward,
  // because it has already stepped past "href=", even when the value is empty.
  size_t start = pos;
  while (pos < body.size() && !is_unquoted_end(body[pos])) ++pos;
  return body.substr(start, pos - start);
}

std::string failed_text(SearchEngine engine, std::string_view reason, bool is_zh) {
  std::string name(engine_display_name(engine));
  if (is_zh) return name + " 搜索失败：" + std::string(reason);
  return name + " failed: " + std::string(reason);
}

std::string bot_page_text(SearchEngine engine, std::string_view url, bool is_zh) {
  std::string name(engine_display_name(engine));
  if (is_zh) return name + " 返回了人机验证页面。搜索 URL：" + std::string(url);
  return name + " returned a bot verification page. Search URL: " + std::string(url);
}

std::string engine_base_url(SearchEngine engine) {
  // Bing leaves the switch and is answered by the return below it, so the function returns a value
  // on every path.
  switch (engine) {
    case SearchEngine::DuckDuckGo:
      return service_base_url(kDuckDuckGoBaseUrlEnv, kDuckDuckGoBaseUrl);
    case SearchEngine::Google:
      return service_base_url(kGoogleBaseUrlEnv, kGoogleBaseUrl);
    case SearchEngine::Bing:
      break;
  }
  return service_base_url(kBingBaseUrlEnv, kBingBaseUrl);
}

}  // namespace

std::string_view engine_id(SearchEngine engine) {
  switch (engine) {
    case SearchEngine::DuckDuckGo:
      return "duckduckgo";
    case SearchEngine::Google:
      return "google";
    case SearchEngine::Bing:
      break;
  }
  return "bing";
}

std::string_view engine_display_name(SearchEngine engine) {
  switch (engine) {
    case SearchEngine::DuckDuckGo:
      return "DuckDuckGo";
    case SearchEngine::Google:
      return "Google";
    case SearchEngine::Bing:
      break;
  }
  return "Bing";
}

// The query is inserted verbatim, so it must already be encoded or a "&" in it would start a new
// parameter. DuckDuckGo's address carries no count.
std::string engine_search_url(SearchEngine engine, std::string_view encoded_query, int64_t count) {
  std::string base = engine_base_url(engine);
  std::string query(encoded_query);
  switch (engine) {
    case SearchEngine::DuckDuckGo:
      return base + "/html/?q=" + query;
    case SearchEngine::Google:
      return base + "/search?q=" + query + "&num=" + std::to_string(count);
    case SearchEngine::Bing:
      break;
  }
  return base + "/search?q=" + query + "&count=" + std::to_string(count);
}

// Every path sends one message and returns. The sender is held by value, so it is released when
// the worker ends, which is what lets the channel count down to closed. The result of send is
// ignored, as a missing receiver just means the answer came too late.
void run_search_engine(std::string query, std::string language, SearchEngine engine, int64_t count, bool is_zh,
                       SearchSender sender, SearchHttpLimits limits) {
  std::string url = engine_search_url(engine, encode_search_query(query), count);
  WebClientSettings settings{limits.connect, limits.total, std::string(kSearchUserAgent)};
  settings.isZh = is_zh;
  settings.named_by = http::NamedBy::User;
  // With the language "zh-CN" the header reads "zh-CN,en;q=0.8", so English remains the weaker
  // choice.
  auto response = web_get(url, {{"Accept-Language", language + ",en;q=0.8"}}, settings);
  if (!response.ok()) {
    sender.send(failed_text(engine, response.error(), is_zh));
    return;
  }
  // A completed request can still carry an error page; only 200 to 299 goes on to be read as
  // results.
  if (response->status < 200 || response->status > 299) {
    sender.send(failed_text(engine, http_status_failure(response->status), is_zh));
    return;
  }
  sender.send(read_search_page(engine, url, response->text, is_zh));
}

SearchMessage read_search_page(SearchEngine engine, const std::string& url, std::string_view body, bool is_zh) {
  // The raw body is checked first, so phrases that stand only in markup or scripts count too, and
  // no links are gathered from such a page.
  if (looks_like_bot_check(body)) return bot_page_text(engine, url, is_zh);
  std::vector<std::string> links = extract_search_links(body, engine);
  std::string text = page_text(body, kSearchPageTextChars);
  // The extracted text is checked again, since it can differ from the raw body. A page that yields
  // only blank text is reported as a verification page as well.
  if (text::is_blank(text) || looks_like_bot_check(text)) return bot_page_text(engine, url, is_zh);
  return SearchOutcome{url, std::string(engine_id(engine)), std::move(text), std::move(links)};
}

std::string encode_search_query(std::string_view text) { return form_encode(text); }

std::vector<std::string> extract_search_links(std::string_view body, SearchEngine engine) {
  std::vector<std::string> links;
  size_t pos = 0;
  bool at_end = false;
  while (links.size() < kSearchMaxLinks && !at_end) {
    size_t found = body.find("href=", pos);
    if (found == std::string_view::npos) break;
    // Steps over the five characters of "href=", so each round starts later in the body and the
    // loop must end.
    pos = found + 5;
    std::string link = resolve_href(read_href_value(body, pos, at_end), engine);
    if (!is_candidate_link(link)) continue;
    // Compared after unwrapping, so two different wrappers around one target count once. A linear
    // search is enough for at most kSearchMaxLinks entries and keeps page order.
    if (std::find(links.begin(), links.end(), link) != links.end()) continue;
    links.push_back(std::move(link));
  }
  return links;
}

// For "/url?q=abc&sa=U" and "q", the match is at 5, the value starts at 7 and the "&" at 10 ends
// it, giving "abc". A parameter with nothing after "=" gives an empty string, not none.
std::optional<std::string> query_param_value(std::string_view link, std::string_view name) {
  std::string needle = std::string(name) + "=";
  size_t found = link.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  size_t start = found + needle.size();
  size_t end = link.find('&', start);
  if (end == std::string_view::npos) end = link.size();
  return std::string(link.substr(start, end - start));
}

std::string percent_decode(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text, so a cut-off escape such as "%4" at the end is copied
    // as it stands.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    bytes.push_back(c);
  }
  // Repaired only once all bytes are joined, because one character may span several escapes:
  // "%E4%BA%BA" is the single character "人".
  return text::to_valid_utf8(bytes);
}

bool looks_like_bot_check(std::string_view text) {
  std::string lowered = text::lower(text);
  for (std::string_view phrase : kBotPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace skills::builtins
