// The text-level HTML toolkit: element search, removal and conversion.
#include "web_import/html_scan.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace web_import::extract::html {

namespace {

// Bytes outside A to Z, those of multi-byte UTF-8 characters included, pass through unchanged, and
// one byte stays one byte, so positions found this way fit the original text.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// With "-" and "_" inside words, "entry-content" is one word, and "nav-item" does not count as
// "nav".
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// Lower-cased because find_ci folds only the haystack; the ">" is left off so that attributes may
// follow the name.
std::string start_of(std::string_view name) { return "<" + text::ascii_lower(name); }
std::string closing_of(std::string_view name) { return "</" + text::ascii_lower(name) + ">"; }

bool holds_any(std::string_view start_tag, const auto& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has_attribute_token(start_tag, w); });
}

/// Every non-overlapping `from` replaced left to right, the result built
/// anew: replacing in place would move the rest of the text once per hit.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Without a hit the text is left as it is and nothing is allocated.
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  // The search goes on in the source behind the hit, so inserted text is not replaced again:
  // "&amp;amp;" becomes "&amp;" in one call, not "&".
  for (; pos != std::string::npos; pos = text.find(from, copied)) {
    out.append(text, copied, pos - copied);
    out.append(to);
    copied = pos + from.size();
  }
  out.append(text, copied);
  text = std::move(out);
}

/// What one tag is, read from the text between "<" and ">".
struct Tag {
  std::string name;
  bool closing = false;
  bool ends_with_slash = false;
};

// Reads "/div" as closing "div", "br/" as "br" ending with a slash, and "h2 class=x" as "h2". The
// name stops at the first character that is no ASCII letter or digit; it is empty when there is
// none, and html_to_markdown then drops the tag.
Tag read_tag(std::string_view tag_text) {
  Tag tag;
  std::string_view lead_trimmed = text::trim_start_view(tag_text);
  tag.closing = text::starts_with(lead_trimmed, "/");
  tag.ends_with_slash = text::ends_with(tag_text, "/");
  std::string_view rest = tag_text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = text::trim_start_view(rest);
  size_t n = 0;
  while (n < rest.size() && is_ascii_alnum(rest[n])) ++n;
  tag.name = text::ascii_lower(rest.substr(0, n));
  return tag;
}

bool is_heading(std::string_view name) { return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6'; }

// Adds only the marker or line feeds a tag stands for; the text between tags is copied by
// html_to_markdown. The order of the cases matters: td and th are also block tags, so they must be
// handled before the is_block_tag test or their " | " would be lost.
void apply_tag(std::string& out, const Tag& tag) {
  const std::string& name = tag.name;
  if (name == "br") return ensure_newlines(out, 1);
  if (is_heading(name)) {
    if (!tag.closing) push_heading(out, name[1] - '0');
    return;
  }
  if (name == "li") {
    if (tag.closing) return;
    ensure_newlines(out, 2);
    out += "- ";
    return;
  }
  if (name == "td" || name == "th") {
    if (tag.closing) return ensure_newlines(out, 2);
    out += " | ";
    return;
  }
  // Inline tags such as span or a leave no trace, and their text runs on in the same line.
  if (!is_block_tag(name)) return;
  if (tag.closing) return ensure_newlines(out, 2);
  // A self-closed block has no closing tag to add the blank line later, so it gets both line feeds
  // at once.
  ensure_newlines(out, tag.ends_with_slash ? 2 : 1);
}

}  // namespace

// Only the haystack is folded, so a needle with a capital letter can never match. An empty needle
// matches at `from` itself, which means a caller that loops must rule it out.
size_t find_ci(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (haystack.size() < needle.size()) return std::string_view::npos;
  const char first = needle.front();
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (lower_ascii(haystack[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && lower_ascii(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Example for "nav": in "x<nav>a</nav>y" the start is at 1 and the closing tag at 7, so the copy
// resumes at 13 and "xy" is left. With nested elements the first closing tag ends the cut:
// "<nav>a<nav>b</nav>c</nav>" leaves "c</nav>".
std::string strip_elements(std::string_view html, const std::vector<std::string_view>& names) {
  std::string current(html);
  for (std::string_view name : names) {
    const std::string open = start_of(name);
    const std::string close = closing_of(name);
    // The kept pieces are copied once into a new text; erasing each element
    // in place would move the rest of the page once per element. A search
    // never spans a cut: it resumes after the removed element.
    std::string kept;
    size_t from = 0;
    for (;;) {
      size_t start = find_ci(current, open, from);
      if (start == std::string::npos) {
        kept.append(current, from);
        break;
      }
      kept.append(current, from, start - from);
      size_t end = find_ci(current, close, start);
      // The text before the start tag is already in `kept`; the rest of the page is dropped.
      if (end == std::string::npos) break;
      from = end + close.size();
    }
    current = std::move(kept);
  }
  return current;
}

// `depth` counts the open elements, beginning with the one whose start tag lies before `pos`. For
// "a<div>b</div>c</div>d" from 0, the start tag at 1 raises it to 2, the closing tag at 7 lowers
// it to 1, and the one at 14 matches, which gives 20.
std::optional<size_t> find_closing_tag(std::string_view html, std::string_view name, size_t pos) {
  const std::string open = start_of(name);
  const std::string close = closing_of(name);
  constexpr size_t npos = std::string_view::npos;
  // Both searches only move forward, so each next position is kept until the
  // scan passes it: one pass over the element instead of one per nested tag.
  size_t next_open = find_ci(html, open, pos);
  size_t next_close = find_ci(html, close, pos);
  int depth = 1;
  for (;;) {
    if (next_close == npos) return std::nullopt;
    if (next_open == npos || next_open >= next_close) {
      if (depth == 1) return next_close + close.size();
      --depth;
      pos = next_close + close.size();
      next_close = find_ci(html, close, pos);
      if (next_open != npos && next_open < pos) next_open = find_ci(html, open, pos);
      continue;
    }
    size_t end = html.find('>', next_open);
    if (end == npos) return std::nullopt;
    ++depth;
    pos = end + 1;
    next_open = find_ci(html, open, pos);
    // A closing tag that lies within the start tag's own text, before its ">", does not count and
    // is searched for anew.
    if (next_close < pos) next_close = find_ci(html, close, pos);
  }
}

std::vector<Element> find_elements(std::string_view html, std::string_view name) {
  const std::string open = start_of(name);
  const std::string close = closing_of(name);
  constexpr size_t npos = std::string_view::npos;
  // One forward scan pairs every start tag with its closing tag through a
  // stack, as find_closing_tag would for each element on its own.
  struct Matched {
    size_t start;
    size_t end;
    size_t after_close;  // npos when unmatched
    // Counts the element itself: the outermost one has 1.
    size_t nesting;
  };
  std::vector<Matched> elements;
  std::vector<size_t> stack;  // indexes into elements
  size_t next_open = find_ci(html, open, 0);
  size_t next_close = find_ci(html, close, 0);
  // Once no start tag is left, closing tags matter only while elements are open.
  while (next_open != npos || (next_close != npos && !stack.empty())) {
    if (next_open != npos && (next_close == npos || next_open < next_close)) {
      size_t end = html.find('>', next_open);
      // A start tag without ">" ends the scan: the elements still open
      // then stay unmatched, and so does everything after them.
      if (end == npos) break;
      // The index is pushed first, so that stack.size() in the next line already includes this
      // element.
      stack.push_back(elements.size());
      elements.push_back({next_open, end, npos, stack.size()});
      next_open = find_ci(html, open, end + 1);
      if (next_close < end + 1) next_close = find_ci(html, close, end + 1);
      continue;
    }
    size_t after = next_close + close.size();
    // A closing tag with no open element is passed over.
    if (!stack.empty()) {
      elements[stack.back()].after_close = after;
      stack.pop_back();
    }
    next_close = find_ci(html, close, after);
  }
  std::vector<Element> out;
  for (const Matched& element : elements) {
    // Elements are in start-tag order, so the first unmatched one also drops matched ones behind
    // it: "<p>a<p>b</p>" gives nothing, because the closing tag pairs with the second start tag.
    if (element.after_close == npos) break;
    if (element.nesting > kMaxElementNesting) continue;
    const size_t inner_end = element.after_close - close.size();
    out.push_back({html.substr(element.start, element.end + 1 - element.start),
                   html.substr(element.end + 1, inner_end - element.end - 1)});
  }
  return out;
}

// First gathers the quoted values, then compares whole words: class="Nav main" is gathered as "nav
// main ", which holds "nav" but not "navbar". A value ends only at the quote character that opened
// it, so an apostrophe within double quotes is plain text. `word` must be lower-case.
bool has_attribute_token(std::string_view start_tag, std::string_view word) {
  std::string collected;
  char quote = 0;
  for (char raw : start_tag) {
    char c = lower_ascii(raw);
    if (quote == 0) {
      if (c == '"' || c == '\'') quote = c;
      continue;
    }
    if (c == quote) {
      // The blank keeps the last word of one value from growing together with the first word of
      // the next.
      collected.push_back(' ');
      quote = 0;
      continue;
    }
    collected.push_back(c);
  }
  size_t i = 0;
  while (i < collected.size()) {
    if (!is_word_char(collected[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < collected.size() && is_word_char(collected[j])) ++j;
    if (std::string_view(collected).substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

std::string strip_noise_containers(std::string_view html) {
  std::string current(html);
  for (std::string_view name : kNoiseContainerTags) {
    const std::string open = start_of(name);
    // As in strip_elements, kept text is copied once instead of erasing in
    // place; start tags are judged on their own text, which no cut changes.
    std::string kept;
    // `copied` marks where text not yet moved to `kept` begins, `pos` where the search goes on.
    // They part when an element stays: only `pos` moves, just past its start tag, so the elements
    // inside it are judged too.
    size_t copied = 0;
    size_t pos = 0;
    for (;;) {
      size_t start = find_ci(current, open, pos);
      if (start == std::string::npos) break;
      size_t end = current.find('>', start);
      if (end == std::string::npos) {
        kept.append(current, copied, start - copied);
        copied = current.size();
        break;
      }
      std::string_view start_tag = std::string_view(current).substr(start, end + 1 - start);
      // A content word outweighs any noise word: class="sidebar content" stays, class="sidebar"
      // goes.
      if (holds_any(start_tag, kContentWords) || !holds_any(start_tag, kNoiseWords)) {
        pos = end + 1;
        continue;
      }
      // Nested elements of the same name are counted here, so the container goes as a whole.
      auto after_close = find_closing_tag(current, name, end + 1);
      kept.append(current, copied, start - copied);
      if (!after_close) {
        copied = current.size();
        break;
      }
      copied = pos = *after_close;
    }
    kept.append(current, copied);
    current = std::move(kept);
  }
  return current;
}

// Length is measured in bytes of inner HTML, markup included. `best` views `html`, not the
// temporary vector, and so stays valid after the loop.
std::optional<std::string> longest_element(std::string_view html, std::string_view name) {
  std::optional<std::string_view> best;
  for (const Element& element : find_elements(html, name)) {
    if (!best || element.inner.size() >= best->size()) best = element.inner;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

size_t count_occurrences(std::string_view html, std::string_view text) {
  // An empty text would match at every position without moving forward, and the loop would never
  // end.
  if (text.empty()) return 0;
  size_t count = 0;
  for (size_t pos = find_ci(html, text); pos != std::string_view::npos; pos = find_ci(html, text, pos + text.size())) {
    ++count;
  }
  return count;
}

// "<h2>Hi</h2><p>a</p>" becomes two line feeds, "## Hi", a line feed, "a" and two line feeds.
// Entities are decoded last, so "&lt;b&gt;" ends up as the visible text "<b>" and is not taken for
// a tag.
std::string html_to_markdown(std::string_view html) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  // Once a search for "-->" or ">" fails, every later one fails too; the
  // remembered answers keep a page of unclosed "<" or "<!--" linear.
  size_t next_gt = 0;
  size_t next_comment_end = 0;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out.push_back(html[i++]);
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      if (next_comment_end != npos && next_comment_end < i + 4) next_comment_end = html.find("-->", i + 4);
      // Without an end mark only the "<" is skipped, and what follows is read as ordinary text.
      i = next_comment_end == npos ? i + 1 : next_comment_end + 3;
      continue;
    }
    if (next_gt != npos && next_gt < i + 1) next_gt = html.find('>', i + 1);
    size_t close = next_gt;
    // A "<" with no ">" anywhere after it is text, as in "a < b".
    if (close == std::string_view::npos) {
      out.push_back(html[i++]);
      continue;
    }
    std::string_view tag_text = html.substr(i + 1, close - i - 1);
    i = close + 1;
    std::string_view lead_trimmed = text::trim_start_view(tag_text);
    if (text::starts_with(lead_trimmed, "?") || text::starts_with(lead_trimmed, "!")) continue;
    Tag tag = read_tag(tag_text);
    if (tag.name.empty()) continue;
    apply_tag(out, tag);
  }
  return decode_entities(out);
}

// For n = 2, "a" gets two line feeds, "a" with one line feed gets one more, and an empty output
// gets both.
void ensure_newlines(std::string& out, size_t n) {
  size_t have = 0;
  while (have < n && have < out.size() && out[out.size() - 1 - have] == '\n') ++have;
  if (have < n) out.append(n - have, '\n');
}

void push_heading(std::string& out, int level) {
  ensure_newlines(out, 2);
  out.append(static_cast<size_t>(level), '#');
  out.push_back(' ');
}

bool is_block_tag(std::string_view name) {
  static constexpr std::string_view kBlockTags[] = {"p",     "ol",    "td",     "th",      "tr",      "ul",
                                                    "div",   "pre",   "main",   "table",   "tbody",   "thead",
                                                    "figure", "article", "section", "blockquote", "figcaption"};
  return std::find(std::begin(kBlockTags), std::end(kBlockTags), name) != std::end(kBlockTags);
}

// The order shows in doubly encoded text: "&amp;lt;" first becomes "&lt;" and then "<", while
// "&amp;nbsp;" stays "&nbsp;" because that step has already run. Names match in this exact case
// only.
std::string decode_entities(std::string_view input) {
  std::string out(input);
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&#x27;", "'");
  return out;
}

}  // namespace web_import::extract::html
