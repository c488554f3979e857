// The records every extraction road shares (one fetched response, one
// extracted content), the plain GET of an ordinary page, the text road for
// text-like answers, the line tidy every road applies and the title taken
// from a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "web_import/crawl_client.h"
#include "web_import/url.h"

namespace web_import::extract::html {

/// One successful GET of an ordinary page.
struct FetchedResponse {
  Url url;                   // as requested; a redirect does not change it
  std::string content_type;  // lower-cased; empty when missing or not printable ASCII
  std::string body;          // decoded to UTF-8
  uint16_t status_code = 0;  // 200..299
  Url final_url;             // the address that answered, after redirects; links resolve against it
};

/// What an extraction road hands to the page assembly.
struct ExtractedContent {
  std::string title;
  std::string markdown;
  std::string extractor;
  std::vector<std::string> diagnostics;
  float confidence = 0.0f;
};

/// GETs `url` with no header of its own, redirects followed within `scope`.
/// Fails with the client's text, or "HTTP <status>" for a status outside
/// 200..299. The body is decoded by the Content-Type's charset, UTF-8 when it
/// names none or an unknown one.
Result<FetchedResponse> fetch_response(const CrawlClient& client, const Url& url,
                                       RedirectScope scope = RedirectScope::SameHost);

/// The text road: title from the first "# " line (else from the URL),
/// tidied body, extractor "text/raw", confidence 0.88. Cannot fail.
ExtractedContent text_content(const FetchedResponse& response);

/// Lines trimmed, "javascript" / "enable javascript" lines dropped, leading
/// blank lines removed and every run of blank lines made one; trimmed.
std::string tidy_text(std::string_view text);

/// The last non-empty path piece of `url_text` with "_" and "-" as spaces;
/// the text itself when that leaves nothing or the text is no URL.
std::string title_from_url(std::string_view url_text);

/// The title of the first line whose trimmed form starts with "# ": every
/// leading "# " removed, trimmed, at most 120 characters. Empty when none.
std::string first_heading_title(std::string_view text);

/// The lines of `text` split at line feeds, a carriage return before a line
/// feed removed, a last line without a line feed included.
std::vector<std::string_view> split_lines(std::string_view text);

inline constexpr size_t kMaxTitleChars = 120;

}  // namespace web_import::extract::html
