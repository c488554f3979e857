// One URL into one page: the GitHub roads, the HTML road or the text road,
// then the page assembly with its word and chunk counts.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "web_import/crawl_client.h"
#include "web_import/crawl_records.h"
#include "web_import/fetched.h"
#include "web_import/url.h"

namespace web_import::extract::html {

/// A fetched page and, for ordinary HTML and text responses (never for the
/// GitHub roads), the response its links are read from.
struct FetchedPage {
  WebCrawlPage page;
  std::optional<FetchedResponse> response;
};

/// Fetches `url` (an ordinary page's redirects followed within `scope`) and
/// assembles its page. Fails with the GET's or the GitHub road's error, or
/// "Unsupported content type: <type>". A page without usable text is no
/// failure: it comes back unselected with a diagnostic. HTML is read within
/// the extraction time budget, or until `stop` is raised.
Result<FetchedPage> fetch_page(const CrawlClient& client, const Url& url, const std::atomic<bool>* stop = nullptr,
                               RedirectScope scope = RedirectScope::SameHost);

/// The page from extracted content: Markdown tidied, words and chunks
/// counted, selected when there is at least one chunk.
WebCrawlPage finish_page(const Url& url, uint16_t status_code, ExtractedContent content);

/// Maximal runs of characters that are not Unicode white space.
uint64_t word_count(std::string_view text);

}  // namespace web_import::extract::html
