// Candidate collection, rating and choice for one HTML page.
#include "web_import/html_extract.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/text.h"
#include "web_import/html_scan.h"

namespace web_import::extract::html {

namespace {

/// Candidates with this many content characters or fewer are never chosen.
constexpr size_t kMinContentChars = 24;

enum class SelectorKind { TagName, AttributeWord, AttributeText };

struct CandidateSpec {
  // The name reported in the result, and further down the text to search for and the confidence
  // before build_candidate scales it by length.
  std::string_view extractor;
  std::string_view selector;
  float base;
};

constexpr CandidateSpec kSemanticSpecs[] = {
    {"html/article", "article", 0.82f},
    {"html/main", "main", 0.78f},
    {"html/markdown-body", "markdown-body", 0.86f},
    {"html/entry-content", "entry-content", 0.84f},
    {"html/role-main", "role=\"main\"", 0.76f},
};

// The short list is removed before the search for semantic fragments, the long one from each
// fragment afterwards. Removing the long list first would lose an article or main that sits inside
// a form, for example.
const std::vector<std::string_view> kShortStrip = {"script", "style", "noscript"};
const std::vector<std::string_view> kLongStrip = {"script", "style",  "svg",   "noscript", "nav",
                                                  "header", "footer", "aside", "form",     "iframe"};

// The "=" test comes first, so an attribute text that also holds a hyphen is still matched as
// text. A plain name with a hyphen is taken for an attribute word, never for a tag.
SelectorKind kind_of(std::string_view selector) {
  if (selector.find('=') != std::string_view::npos) return SelectorKind::AttributeText;
  if (selector.find('-') != std::string_view::npos) return SelectorKind::AttributeWord;
  return SelectorKind::TagName;
}

// The fragments are views, not copies, so the page text must outlive them; extract_html keeps the
// stripped page in a local for that reason. For attribute selectors they come grouped by container
// name, not in page order.
std::vector<std::string_view> fragments_of(std::string_view page, std::string_view selector) {
  std::vector<std::string_view> out;
  SelectorKind kind = kind_of(selector);
  if (kind == SelectorKind::TagName) {
    for (const Element& element : find_elements(page, selector)) out.push_back(element.inner);
    return out;
  }
  const bool by_word = kind == SelectorKind::AttributeWord;
  const std::string_view containers[] = {"div", by_word ? "article" : "main", "section"};
  for (std::string_view container : containers) {
    for (const Element& element : find_elements(page, container)) {
      bool matches = by_word ? has_attribute_token(element.start_tag, selector)
                             : find_ci(element.start_tag, selector) != std::string_view::npos;
      if (matches) out.push_back(element.inner);
    }
  }
  return out;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Takes a count from content_char_count. A base of 0.82 with 300 characters is scaled by 0.72 to
// about 0.59.
float length_factor(size_t n) {
  if (n < 40) return 0.15f;
  if (n < 180) return 0.45f;
  if (n < 600) return 0.72f;
  return 1.0f;
}

/// The member at a chain of object keys, or null when any step is missing.
const json* member_path(const json& root, std::initializer_list<std::string_view> keys) {
  const json* at = &root;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(std::string(key));
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

bool is_readme_entry(const json& file) {
  if (!file.is_object()) return false;
  auto rich = file.find("richText");
  // embedded_readme_html reads this member as a string without a further test, so the type has to
  // be settled here.
  if (rich == file.end() || !rich->is_string()) return false;
  auto type = jsonx::get_string(file, "preferredFileType");
  if (type && *type == "readme") return true;
  auto name = jsonx::get_string(file, "displayName");
  return name && text::iequals_ascii(*name, "readme.md");
}

/// Trimmed contents of every script whose start tag names the embedded data.
std::vector<std::string> embedded_data_scripts(std::string_view body) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t start = find_ci(body, "<script", pos);
    if (start == std::string_view::npos) break;
    size_t end = body.find('>', start);
    if (end == std::string_view::npos) break;
    size_t close = find_ci(body, "</script>", end + 1);
    // An unclosed script ends the scan, but the contents collected before it are still returned.
    if (close == std::string_view::npos) break;
    std::string_view start_tag = body.substr(start, end + 1 - start);
    if (find_ci(start_tag, "react-app.embeddeddata") != std::string_view::npos) {
      std::string content = text::trim(body.substr(end + 1, close - end - 1));
      if (!content.empty()) out.push_back(std::move(content));
    }
    // Skips the 9 characters of "</script>".
    pos = close + 9;
  }
  return out;
}

/// Score of one section or div, or none when it is too small to rate.
std::optional<int64_t> rate_block(const Element& element) {
  const auto chars = static_cast<int64_t>(content_char_count(html_to_markdown(element.inner)));
  const auto paragraphs = static_cast<int64_t>(count_occurrences(element.inner, "<p"));
  // A block is rated from 120 content characters upwards, or with two paragraphs whatever its
  // length.
  if (chars <= 119 && paragraphs < 2) return std::nullopt;
  int64_t link_chars = 0;
  for (const auto& link : find_elements(element.inner, "a")) {
    link_chars += static_cast<int64_t>(content_char_count(html_to_markdown(link.inner)));
  }
  // Link characters per thousand content characters. The divisor is at least 1 because a block
  // with two paragraphs may hold no content characters at all.
  const double ratio = 1000.0 * static_cast<double>(link_chars) / static_cast<double>(std::max<int64_t>(chars, 1));
  const auto link_penalty = static_cast<int64_t>(ratio);
  const auto items = static_cast<int64_t>(count_occurrences(element.inner, "<li"));
  bool has_content_word = std::any_of(kContentWords.begin(), kContentWords.end(), [&](std::string_view word) {
    return has_attribute_token(element.start_tag, word);
  });
  const int64_t bonus = has_content_word ? 3000 : 0;
  // With 3 paragraphs, 800 characters of which 200 are in links, 5 list items and no content word:
  // 1050 + 800 - 250 + 0 - 100 = 1500. A content word in the start tag outweighs eight paragraphs.
  // The score can be negative, so callers must not treat zero as "none".
  return 350 * paragraphs + chars - link_penalty + bonus - 20 * items;
}

}  // namespace

// The time starts running at construction. The flag is not owned and must outlive the budget; null
// means the work cannot be cancelled.
Budget::Budget(std::chrono::milliseconds limit, const std::atomic<bool>* cancelled)
    : deadline_(std::chrono::steady_clock::now() + limit), cancelled_(cancelled) {}

bool Budget::spent() const {
  // Relaxed order is enough because the flag alone is read and no other data depends on it.
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed)) return true;
  return std::chrono::steady_clock::now() >= deadline_;
}

// Always returns a result. Candidates are offered in the order embedded README, semantic
// fragments, readable block, full page, and `offer` keeps the highest candidate_score. Running out
// of budget skips work in the middle steps, while the full page is still offered.
ExtractedContent extract_html(const FetchedResponse& response, const Budget& budget) {
  const std::string& body = response.body;
  const std::string title = html_title(body, response.url.serialized());
  // Only the best candidate so far is kept: a page of many large candidates
  // would otherwise hold all their texts at once.
  std::optional<ExtractedContent> best;
  float best_score = 0.0f;
  auto offer = [&](ExtractedContent candidate) {
    // The count covers the whole markdown, including the title heading that build_candidate may
    // have put on top.
    if (content_char_count(candidate.markdown) <= kMinContentChars) return;
    float score = candidate_score(candidate);
    // On equal scores the later candidate wins, so the order of the offers and of kSemanticSpecs
    // matters.
    if (!best || score >= best_score) {
      best = std::move(candidate);
      best_score = score;
    }
  };
  // Has to read the untouched body: the data sits in a script element, which both strip lists
  // remove.
  if (auto readme = embedded_readme_html(body)) {
    offer(build_candidate(title, *readme, 0.9f, "github/embedded-readme",
                          "Extracted GitHub README from embedded page data."));
  }
  const std::string stripped = strip_elements(body, kShortStrip);
  for (const CandidateSpec& spec : kSemanticSpecs) {
    for (std::string_view fragment : fragments_of(stripped, spec.selector)) {
      // Leaves only the inner loop. The remaining selectors are still looked up, but stop at their
      // first fragment.
      if (budget.spent()) break;
      std::string cleaned = strip_noise_containers(strip_elements(fragment, kLongStrip));
      offer(build_candidate(title, cleaned, spec.base, spec.extractor,
                            "Extracted a semantic content candidate from HTML."));
    }
  }
  const std::string cleaned_page = strip_noise_containers(strip_elements(body, kLongStrip));
  // A rating cut short may have missed the best block, so its pick is not offered.
  std::string readable = budget.spent() ? std::string() : readability_html(cleaned_page, budget);
  // Asked again because the budget may have run out during the rating itself. The answer is stored
  // so that the offer and the diagnostic below agree.
  const bool cut_short = budget.spent();
  if (!cut_short) {
    offer(build_candidate(title, readable, 0.68f, "html/readability",
                          "Extracted the highest-scoring readable HTML candidate."));
  }
  offer(build_candidate(title, cleaned_page, 0.42f, "html/body-fallback", "Used cleaned full-page body as a fallback."));
  ExtractedContent chosen =
      best ? std::move(*best)
           : ExtractedContent{title, "", "html/empty", {"No usable HTML content candidate was found."}, 0.0f};
  if (cut_short) {
    chosen.diagnostics.push_back("The page took too long to read; some content candidates were not considered.");
  }
  return chosen;
}

std::string html_title(std::string_view body, std::string_view url_text) {
  size_t start = find_ci(body, "<title");
  // Each search runs only if the one before it found something; otherwise npos is passed along,
  // and the single test below covers all three.
  size_t end = start == std::string_view::npos ? start : body.find('>', start);
  size_t close = end == std::string_view::npos ? end : find_ci(body, "</title>", end + 1);
  if (close != std::string_view::npos) {
    // Entities are decoded before the length cut, so "&amp;" counts as one character towards the
    // limit.
    std::string title = text::trim(decode_entities(body.substr(end + 1, close - end - 1)));
    if (!title.empty()) return text::take_chars(title, kMaxTitleChars);
  }
  return title_from_url(url_text);
}

std::optional<std::string> embedded_readme_html(std::string_view body) {
  for (const std::string& script : embedded_data_scripts(body)) {
    auto parsed = jsonx::parse(script);
    // A script that is not valid JSON, or lacks the expected path, is skipped and the next one is
    // tried.
    if (!parsed.ok()) continue;
    const json* files = member_path(parsed.value(), {"payload", "overview", "overviewFiles"});
    if (files == nullptr || !files->is_array()) continue;
    for (const json& file : *files) {
      if (is_readme_entry(file)) return file["richText"].get<std::string>();
    }
  }
  return std::nullopt;
}

// A page with an article or main returns at once without any rating. Otherwise sections and divs
// compete through rate_block, and when none can be rated the whole input is returned.
std::string readability_html(std::string_view html, const Budget& budget) {
  if (auto article = longest_element(html, "article")) return *article;
  if (auto main = longest_element(html, "main")) return *main;
  std::optional<int64_t> best_score;
  std::string_view best;
  for (std::string_view name : {"section", "div"}) {
    for (const Element& element : find_elements(html, name)) {
      if (budget.spent()) break;
      auto score = rate_block(element);
      // Only a strictly higher score replaces the best, so on a tie the earlier block stays, and a
      // section wins over a div.
      if (!score || (best_score && *score <= *best_score)) continue;
      best_score = score;
      best = element.inner;
    }
  }
  if (!best_score) return std::string(html);
  return std::string(best);
}

ExtractedContent build_candidate(const std::string& title, std::string_view html, float base,
                                 std::string_view extractor, std::string_view diagnostic) {
  std::string body = tidy_text(html_to_markdown(html));
  std::string trimmed_title = text::trim(title);
  if (!trimmed_title.empty()) {
    std::string heading = "# " + trimmed_title;
    // This is a prefix test, so a body that opens with "# Guide to X" gets no extra heading for
    // the title "Guide".
    if (!text::starts_with(text::trim_start_view(body), heading)) body = heading + "\n\n" + body;
  }
  ExtractedContent candidate;
  candidate.title = title;
  // The second tidy removes the blank lines left after the heading when the body is empty.
  candidate.markdown = tidy_text(body);
  candidate.extractor = std::string(extractor);
  candidate.diagnostics = {std::string(diagnostic)};
  // Measured after the heading is added, so the title counts towards the length.
  candidate.confidence = std::min(base * length_factor(content_char_count(candidate.markdown)), 1.0f);
  return candidate;
}

size_t content_char_count(std::string_view input) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    // Decoding also moves `pos` past the character; nothing else in the loop advances it. Code
    // points are counted, not bytes: "# Hi, you!" gives 5.
    char32_t c = text::decode_at(input, pos);
    if (!text::is_unicode_whitespace(c) && !is_ascii_punctuation(c)) ++count;
  }
  return count;
}

float candidate_score(const ExtractedContent& candidate) {
  const auto n = static_cast<float>(content_char_count(candidate.markdown));
  const auto breaks = static_cast<float>(count_occurrences(candidate.markdown, "\n\n"));
  // Length adds up to 1 (at 2000 characters), confidence up to 2 and paragraph breaks up to 1 (at
  // 8 breaks). With 300 characters, confidence 0.59 and 4 breaks the score is 0.15 + 1.18 + 0.5 =
  // 1.83.
  return std::min(n / 2000.0f, 1.0f) + 2.0f * candidate.confidence + std::min(0.125f * breaks, 1.0f);
}

}  // namespace web_import::extract::html
