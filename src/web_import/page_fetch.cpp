// Road choice and page assembly for one URL.
#include "web_import/page_fetch.h"

#include "knowledge/chunker.h"
#include "platform/text.h"
#include "web_import/github.h"
#include "web_import/html_extract.h"

namespace web_import::extract::html {

namespace {

// The GitHub road yields content without a status code, so its pages are given this one.
constexpr uint16_t kGithubStatus = 200;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A missing type is accepted. For other types, such as application/octet-stream, the ending of the
// path decides, in any letter case.
bool is_accepted(std::string_view content_type, const Url& url) {
  if (content_type.empty() || contains(content_type, "html") || contains(content_type, "text/") ||
      contains(content_type, "json") || contains(content_type, "markdown")) {
    return true;
  }
  std::string path = text::ascii_lower(url.path());
  return text::ends_with(path, ".md") || text::ends_with(path, ".mdx") || text::ends_with(path, ".txt");
}

// The type is tested first, which spares lower-casing the whole body. The body test catches HTML
// sent under another accepted type, such as text/plain.
bool is_html(const FetchedResponse& response) {
  if (contains(response.content_type, "html")) return true;
  std::string lowered = text::ascii_lower(response.body);
  return contains(lowered, "<html") || contains(lowered, "<article");
}

/// The GitHub road of `url`, when it has one.
std::optional<Result<ExtractedContent>> github_content(const CrawlClient& client, const Url& url) {
  // An empty optional means that the ordinary fetch takes over, as for a web-host address
  // parse_github_url does not recognise. A Result holding an error is final: fetch_page returns it
  // and does not try the HTML road.
  const GithubHosts& hosts = client.settings().github;
  if (!url.host()) return std::nullopt;
  if (*url.host() == hosts.raw_host) return github::fetch_raw_file(client, url, "github/raw");
  if (*url.host() != hosts.web_host) return std::nullopt;
  auto target = github::parse_github_url(url);
  if (!target) return std::nullopt;
  if (auto* repo = std::get_if<github::RepositoryTarget>(&*target)) {
    return github::fetch_readme(client, repo->owner, repo->repo);
  }
  auto raw = github::blob_raw_url(hosts, std::get<github::BlobTarget>(*target));
  if (!raw.ok()) return Result<ExtractedContent>(raw.take_error());
  return github::fetch_raw_file(client, *raw, "github/blob-raw");
}

}  // namespace

Result<FetchedPage> fetch_page(const CrawlClient& client, const Url& url, const std::atomic<bool>* stop,
                               RedirectScope scope) {
  if (auto github = github_content(client, url)) {
    ExtractedContent content = TRY(std::move(*github));
    return FetchedPage{finish_page(url, kGithubStatus, std::move(content)), std::nullopt};
  }
  FetchedResponse response = TRY(fetch_response(client, url, scope));
  if (!is_accepted(response.content_type, url)) return fail("Unsupported content type: " + response.content_type);
  // The budget is made after the response has arrived, so download time does not count against it.
  ExtractedContent content = is_html(response) ? extract_html(response, Budget(kExtractTimeBudget, stop)) : text_content(response);
  // The page takes the response's own address and status, and must be built before the response is
  // moved out below.
  WebCrawlPage page = finish_page(response.url, response.status_code, std::move(content));
  return FetchedPage{std::move(page), std::move(response)};
}

WebCrawlPage finish_page(const Url& url, uint16_t status_code, ExtractedContent content) {
  WebCrawlPage page;
  page.markdown = tidy_text(content.markdown);
  // Counted on the tidied text, the same text the page carries.
  page.chunk_count = knowledge::import_doc::chunk_text(page.markdown).size();
  if (page.chunk_count == 0) {
    // Must come before the diagnostics are moved into the page.
    content.diagnostics.push_back("Extracted content was too short or had no body text to chunk.");
  }
  page.url = url.serialized();
  page.title = std::move(content.title);
  page.status_code = status_code;
  page.word_count = word_count(page.markdown);
  page.selected = page.chunk_count > 0;
  page.extractor = std::move(content.extractor);
  page.confidence = content.confidence;
  page.diagnostics = std::move(content.diagnostics);
  return page;
}

// Counts the changes from blank to non-blank, so "a  b" gives 2 and blank text 0. Text written
// without spaces counts as one word. decode_at moves `pos` past the character it reads, which is
// what ends the loop.
uint64_t word_count(std::string_view input) {
  uint64_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < input.size()) {
    bool blank = text::is_unicode_whitespace(text::decode_at(input, pos));
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

}  // namespace web_import::extract::html
