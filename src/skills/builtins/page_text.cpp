// HTML to plain text for the web search and web fetch built-ins.
#include "skills/builtins/page_text.h"

#include <vector>

#include "platform/text.h"

namespace skills::builtins {

namespace {

/// Longest entity name read before the entity is given up as text.
constexpr size_t kMaxEntityBytes = 12;

class TextBuilder {
 public:
  explicit TextBuilder(size_t limit) : limit_(limit) {}

  void push(char32_t c) {
    if (text::is_unicode_whitespace(c)) {
      if (!last_was_space_) out_.push_back(' ');
      last_was_space_ = true;
      return;
    }
    text::append_utf8(out_, c);
    last_was_space_ = false;
  }

  void tag_start() {
    if (!last_was_space_) out_.push_back('\n');
    last_was_space_ = true;
  }

  bool full() const { return out_.size() >= limit_; }
  const std::string& text() const { return out_; }

 private:
  size_t limit_;
  std::string out_;
  bool last_was_space_ = false;
};

char32_t entity_char(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "quot") return U'"';
  if (name == "apos" || name == "#39") return U'\'';
  if (name == "amp") return U'&';
  return U' ';
}

// Reads an entity name after "&": up to ";" (consumed), or until the name
// already holds more than kMaxEntityBytes bytes (the character read then is
// dropped), or the end.
std::string read_entity(std::string_view html, size_t& pos) {
  std::string name;
  while (pos < html.size()) {
    char32_t c = text::decode_at(html, pos);
    if (c == U';' || name.size() > kMaxEntityBytes) break;
    text::append_utf8(name, c);
  }
  return name;
}

bool is_kept_line(std::string_view line) {
  if (line.empty()) return false;
  if (line.starts_with("http")) return false;
  return !text::iequals_ascii(line, "javascript:");
}

std::string keep_lines(std::string_view raw, size_t limit) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= raw.size() && lines.size() < kPageTextMaxLines) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string line = text::trim(raw.substr(start, end - start));
    if (is_kept_line(line)) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return text::take_chars(joined, limit);
}

}  // namespace

std::string page_text(std::string_view html, size_t limit) {
  TextBuilder out(limit);
  bool in_tag = false;
  size_t pos = 0;
  while (pos < html.size() && !out.full()) {
    char32_t c = text::decode_at(html, pos);
    if (c == U'<') {
      out.tag_start();
      in_tag = true;
    } else if (c == U'>') {
      in_tag = false;
    } else if (in_tag) {
      continue;
    } else if (c == U'&') {
      out.push(entity_char(read_entity(html, pos)));
    } else {
      out.push(c);
    }
  }
  return keep_lines(out.text(), limit);
}

}  // namespace skills::builtins
