// The text-level HTML toolkit: element search, removal and conversion.
#include "web_import/html_scan.h"

#include <algorithm>

#include "platform/text.h"

namespace web_import::extract::html {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

std::string start_of(std::string_view name) { return "<" + text::ascii_lower(name); }
std::string closing_of(std::string_view name) { return "</" + text::ascii_lower(name) + ">"; }

bool holds_any(std::string_view start_tag, const auto& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has_attribute_token(start_tag, w); });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

/// What one tag is, read from the text between "<" and ">".
struct Tag {
  std::string name;
  bool closing = false;
  bool ends_with_slash = false;
};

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
  if (!is_block_tag(name)) return;
  if (tag.closing) return ensure_newlines(out, 2);
  ensure_newlines(out, tag.ends_with_slash ? 2 : 1);
}

}  // namespace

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

std::string strip_elements(std::string_view html, const std::vector<std::string_view>& names) {
  std::string out(html);
  for (std::string_view name : names) {
    const std::string open = start_of(name);
    const std::string close = closing_of(name);
    // Nothing before a removed element can match again, so each search
    // resumes where the last removal was instead of at the start.
    size_t from = 0;
    for (;;) {
      size_t start = find_ci(out, open, from);
      if (start == std::string::npos) break;
      size_t end = find_ci(out, close, start);
      if (end == std::string::npos) {
        out.resize(start);
        break;
      }
      out.erase(start, end + close.size() - start);
      from = start;
    }
  }
  return out;
}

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
    if (next_close < pos) next_close = find_ci(html, close, pos);
  }
}

std::vector<Element> find_elements(std::string_view html, std::string_view name) {
  const std::string open = start_of(name);
  const size_t close_size = closing_of(name).size();
  std::vector<Element> out;
  size_t pos = 0;
  for (;;) {
    size_t start = find_ci(html, open, pos);
    if (start == std::string_view::npos) break;
    size_t end = html.find('>', start);
    if (end == std::string_view::npos) break;
    auto after_close = find_closing_tag(html, name, end + 1);
    if (!after_close) break;
    size_t inner_end = *after_close - close_size;
    out.push_back({std::string(html.substr(start, end + 1 - start)), std::string(html.substr(end + 1, inner_end - end - 1))});
    pos = end + 1;
  }
  return out;
}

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
  std::string out(html);
  for (std::string_view name : kNoiseContainerTags) {
    const std::string open = start_of(name);
    size_t pos = 0;
    for (;;) {
      size_t start = find_ci(out, open, pos);
      if (start == std::string::npos) break;
      size_t end = out.find('>', start);
      if (end == std::string::npos) {
        out.resize(start);
        break;
      }
      std::string_view start_tag = std::string_view(out).substr(start, end + 1 - start);
      if (holds_any(start_tag, kContentWords) || !holds_any(start_tag, kNoiseWords)) {
        pos = end + 1;
        continue;
      }
      auto after_close = find_closing_tag(out, name, end + 1);
      if (!after_close) {
        out.resize(start);
        break;
      }
      // Start tags before this one were judged on their own text, which the
      // removal does not change: resuming here finds what a rescan would.
      out.erase(start, *after_close - start);
      pos = start;
    }
  }
  return out;
}

std::optional<std::string> longest_element(std::string_view html, std::string_view name) {
  std::optional<std::string> best;
  for (Element& element : find_elements(html, name)) {
    if (!best || element.inner.size() >= best->size()) best = std::move(element.inner);
  }
  return best;
}

size_t count_occurrences(std::string_view html, std::string_view text) {
  if (text.empty()) return 0;
  std::string lowered = text::ascii_lower(html);
  size_t count = 0;
  for (size_t pos = lowered.find(text); pos != std::string::npos; pos = lowered.find(text, pos + text.size())) ++count;
  return count;
}

std::string html_to_markdown(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out.push_back(html[i++]);
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? i + 1 : end + 3;
      continue;
    }
    size_t close = html.find('>', i + 1);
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
