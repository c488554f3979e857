// A small HTML toolkit that works on the text itself, without a document
// tree: elements of a tag name with their nesting, removal of elements and
// of page furniture, the words of a start tag's quoted attribute values, and
// the conversion of a fragment into Markdown-like text.
//
// Matching conventions: ASCII letters compare without regard to case; a
// start tag of name N is "<" followed by N whatever comes next (so "a" also
// finds "<abbr" and "<aside"); a closing tag is exactly "</N>"; a start tag
// ends at the first ">" after its "<". Cut-out text keeps its own case.
// Every function is pure and cannot fail, and each runs in time linear in
// its input (times the few tag names it is given): pages come from anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_import::extract::html {

/// Views into the text that was searched; valid while that text is.
struct Element {
  std::string_view start_tag;  // from "<" up to and including its ">"
  std::string_view inner;      // between that ">" and the matching closing tag
};

/// Elements inside more than this many elements of their own name are not
/// returned by find_elements: each returned element is rated on its whole
/// inner text, so deep nesting would make the work grow with its square.
inline constexpr size_t kMaxElementNesting = 32;

inline constexpr std::array<std::string_view, 6> kNoiseContainerTags = {"div", "section", "aside",
                                                                         "nav", "header",  "footer"};
inline constexpr std::array<std::string_view, 12> kContentWords = {
    "article", "body", "content", "doc",    "documentation", "entry-content",
    "main",    "markdown-body", "post", "readme", "story", "text"};
inline constexpr std::array<std::string_view, 18> kNoiseWords = {
    "advert", "advertisement", "breadcrumb", "comment", "comments", "copyright", "download", "footer", "header",
    "login",  "nav",           "navbar",     "qrcode",  "related",  "share",     "sidebar",  "sponsor", "toolbar"};

/// Position of `needle` (lower-case ASCII) in `haystack` at or after `from`,
/// ASCII letters compared without regard to case; npos when absent.
size_t find_ci(std::string_view haystack, std::string_view needle, size_t from = 0);

/// Removes, name by name, each element from its start tag through the first
/// closing tag after it (nesting not counted); a start tag without closing
/// tag cuts the text there.
std::string strip_elements(std::string_view html, const std::vector<std::string_view>& names);

/// Every element of the name in start-tag order, nested ones included up to
/// kMaxElementNesting levels. A start tag without ">" or without a matching
/// closing tag ends the search. One pass over the text.
std::vector<Element> find_elements(std::string_view html, std::string_view name);

/// From `pos` (just after a start tag): the position just after the closing
/// tag that matches it, counting nested start tags; none when unmatched.
std::optional<size_t> find_closing_tag(std::string_view html, std::string_view name, size_t pos);

/// Whether `word` is one of the words (runs of ASCII letters, digits, "-"
/// and "_") of the quoted attribute values of `start_tag`, lower-cased.
bool has_attribute_token(std::string_view start_tag, std::string_view word);

/// Removes div, section, aside, nav, header and footer elements whose quoted
/// attributes hold a noise word and no content word.
std::string strip_noise_containers(std::string_view html);

/// The inner HTML of the longest element of the name (the later one on a
/// tie); none when there is no element.
std::optional<std::string> longest_element(std::string_view html, std::string_view name);

/// Non-overlapping occurrences of `text` (lower-case) in the lower-cased HTML.
size_t count_occurrences(std::string_view html, std::string_view text);

/// Tags dropped, breaks, headings, list items, table cells and block tags
/// turned into line feeds and markers, comments and declarations removed,
/// the common entities decoded.
std::string html_to_markdown(std::string_view html);

/// Appends line feeds until the output ends in exactly `n` of them (more
/// are left as they are).
void ensure_newlines(std::string& out, size_t n);
/// Two line feeds, then `level` hash signs and a space.
void push_heading(std::string& out, int level);
bool is_block_tag(std::string_view name);
/// &nbsp; &amp; &lt; &gt; &quot; &#39; &#x27; replaced in that order.
std::string decode_entities(std::string_view text);

}  // namespace web_import::extract::html
