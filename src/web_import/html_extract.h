// Readable content of an HTML page: the title, candidate fragments (a README
// in GitHub page data, semantic containers, the best readable block, the
// cleaned page), each converted to Markdown and rated; the best one wins.
// Pure text processing; cannot fail. The search for candidates stops when
// its time budget is spent or its crawl is cancelled; the cleaned page is
// still offered then.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web_import/fetched.h"

namespace web_import::extract::html {

/// How long one page may be searched for content candidates.
inline constexpr std::chrono::milliseconds kExtractTimeBudget{4000};

/// When the candidate search must stop: a time limit counted from the
/// budget's making, or a raised cancel flag (which must outlive the budget).
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds limit = kExtractTimeBudget, const std::atomic<bool>* cancelled = nullptr);
  /// Whether the time is up or the flag is raised.
  bool spent() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* cancelled_;
};

/// The best candidate of the page, or extractor "html/empty" with
/// confidence 0 when no candidate has more than 24 content characters.
/// Candidates not reached when the budget is spent are not considered, and
/// the result's diagnostics say so.
ExtractedContent extract_html(const FetchedResponse& response, const Budget& budget = Budget());

/// The decoded, trimmed text of the first title element (at most 120
/// characters), else the title derived from `url_text`.
std::string html_title(std::string_view body, std::string_view url_text);

/// The "richText" of the README listed in a react-app.embeddedData script's
/// "/payload/overview/overviewFiles", when there is one.
std::optional<std::string> embedded_readme_html(std::string_view body);

/// The longest article, else the longest main, else the best-rated section
/// or div by text, paragraphs, links and list items; else the page itself.
/// Blocks not rated when the budget is spent are left out.
std::string readability_html(std::string_view html, const Budget& budget = Budget());

/// A candidate: the fragment as tidied Markdown headed by the title (unless
/// it already starts with it), confidence = base times a length factor.
ExtractedContent build_candidate(const std::string& title, std::string_view html, float base,
                                 std::string_view extractor, std::string_view diagnostic);

/// Characters that are neither Unicode white space nor ASCII punctuation.
size_t content_char_count(std::string_view text);

/// min(n / 2000, 1) + 2 * confidence + min(0.125 * paragraph breaks, 1).
float candidate_score(const ExtractedContent& candidate);

}  // namespace web_import::extract::html
