// The chunker in three phases, run as one pass over the text: lines to
// blocks (headings and paragraphs), blocks to chunks under a heading stack,
// then small leading chunks merged. Each chunk is handed on as soon as the
// merge phase lets go of it, so the whole text is never held twice: a
// paragraph of one line is read where it lies, and a long block is cut into
// windows over its UTF-8 bytes, one window's character offsets at a time.
#include "knowledge/chunker.h"

#include <optional>
#include <utility>

#include "platform/text.h"

namespace knowledge::import_doc {

namespace {

constexpr size_t kMaxHeadingDepth = 3;
constexpr size_t kMinHeadingLikeChars = 2;
constexpr size_t kMaxHeadingLikeChars = 48;
constexpr size_t kMaxMarkdownHashes = 6;

/// A line of more bytes than this gathered into a paragraph's text gives
/// its buffer back once the paragraph is done with.
constexpr size_t kKeptParagraphCapacity = 64 * 1024;

struct Heading {
  std::string title;
  size_t level = 0;  // 1 to 3
};

std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(text::decode_at(s, pos));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

/// Calls `line(view)` for every line of `text`: cut at "\n", a "\r" right
/// before it dropped, no empty line after a final "\n".
template <class Line>
void for_each_line(std::string_view text, Line&& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      line(text.substr(start));
      return;
    }
    std::string_view one = text.substr(start, end - start);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
    start = end + 1;
  }
}

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U';':
    case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

bool is_chinese_numeral(char32_t c) {
  switch (c) {
    case U'\u4E00': case U'\u4E8C': case U'\u4E09': case U'\u56DB': case U'\u4E94':
    case U'\u516D': case U'\u4E03': case U'\u516B': case U'\u4E5D': case U'\u5341':
      return true;
    default:
      return false;
  }
}

bool is_window_cut(char32_t c) {
  return c == U'\n' || c == U'!' || c == U'.' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

/// is_window_cut for the character that starts at byte `at` of valid UTF-8.
bool is_window_cut_at(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return lead == '\n' || lead == '!' || lead == '.' || lead == '?';
  if (lead != 0xE3 && lead != 0xEF) return false;
  size_t pos = at;
  return is_window_cut(text::decode_at(text, pos));
}

/// Bytes of the UTF-8 character whose first byte is `lead` (valid UTF-8).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

/// "# Title", "## Title ##" and the like; nullopt when the line is not one.
std::optional<Heading> markdown_heading(std::string_view line) {
  size_t hashes = line.find_first_not_of('#');
  if (hashes == std::string_view::npos) hashes = line.size();
  if (hashes < 1 || hashes > kMaxMarkdownHashes || hashes >= line.size() || line[hashes] != ' ') {
    return std::nullopt;
  }
  std::string_view rest = text::trim_view(line.substr(hashes));
  size_t first = rest.find_first_not_of('#');
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = rest.find_last_not_of('#');
  std::string title = text::trim(rest.substr(first, last - first + 1));
  if (title.empty()) return std::nullopt;
  return Heading{std::move(title), std::min(hashes, kMaxHeadingDepth)};
}

/// Short title-like lines: numbered, ending in a colon, or a Chinese chapter.
std::optional<Heading> heading_like(std::string_view line) {
  size_t chars = text::char_count(line);
  if (chars < kMinHeadingLikeChars || chars > kMaxHeadingLikeChars) return std::nullopt;
  std::u32string decoded = decode(line);
  char32_t first = decoded.front();
  char32_t last = decoded.back();
  if (is_sentence_end(last)) return std::nullopt;
  bool numbered = (first >= U'0' && first <= U'9') || is_chinese_numeral(first);
  bool colon = last == U':' || last == U'\uFF1A';
  if (!numbered && !colon && first != U'\u7B2C') return std::nullopt;
  std::string_view title = line;
  while (!title.empty() && title.back() == ':') title.remove_suffix(1);
  return Heading{text::trim(title), 2};
}

std::optional<Heading> heading_of(std::string_view line) {
  if (auto heading = markdown_heading(line)) return heading;
  return heading_like(line);
}

/// The lines of one paragraph (or fence) joined by line feeds. A paragraph
/// of one line is that line itself, viewed where it lies in the text.
class Gathered {
 public:
  void add(std::string_view line) {
    if (lines_ == 1) joined_.assign(first_);
    if (lines_ == 0) {
      first_ = line;
    } else {
      joined_ += '\n';
      joined_ += line;
    }
    ++lines_;
  }

  /// Hands the trimmed text to `paragraph` when it is not empty, then
  /// starts over.
  template <class Paragraph>
  void flush(Paragraph&& paragraph) {
    if (lines_ == 0) return;
    std::string_view all = lines_ == 1 ? first_ : std::string_view(joined_);
    std::string_view trimmed = text::trim_view(all);
    if (!trimmed.empty()) paragraph(trimmed);
    lines_ = 0;
    first_ = {};
    if (joined_.capacity() > kKeptParagraphCapacity) {
      std::string().swap(joined_);
    } else {
      joined_.clear();
    }
  }

 private:
  size_t lines_ = 0;
  std::string_view first_;
  std::string joined_;
};

/// The first phase: the headings and paragraphs of `text` in order.
template <class OnHeading, class OnParagraph, class Stopped>
void for_each_block(std::string_view text, OnHeading&& on_heading, OnParagraph&& on_paragraph, Stopped&& stopped) {
  Gathered paragraph;
  Gathered fence;
  bool in_fence = false;
  for_each_line(text, [&](std::string_view raw) {
    if (stopped()) return;
    std::string_view line = text::trim_view(raw);
    bool fence_line = text::starts_with(line, "```");
    if (in_fence) {
      fence.add(line);
      if (fence_line) {
        fence.flush(on_paragraph);
        in_fence = false;
      }
    } else if (fence_line) {
      paragraph.flush(on_paragraph);
      fence.add(line);
      in_fence = true;
    } else if (line.empty()) {
      paragraph.flush(on_paragraph);
    } else if (auto heading = heading_of(line)) {
      paragraph.flush(on_paragraph);
      on_heading(*heading);
    } else {
      paragraph.add(line);
    }
  });
  if (stopped()) return;
  if (in_fence) fence.flush(on_paragraph);
  paragraph.flush(on_paragraph);
}

std::string heading_context(const std::vector<std::string>& stack) {
  std::string out;
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out.push_back('\n');
    out.append(k + 1, '#').append(" ").append(stack[k]);
  }
  return out;
}

void append_part(std::string& chunk, std::string_view part) {
  std::string_view trimmed = text::trim_view(part);
  if (trimmed.empty()) return;
  if (!chunk.empty()) chunk += "\n\n";
  chunk += trimmed;
}

/// The non-empty trimmed lines of `text` joined by line feeds: `text` itself
/// when it is already so (the text of a paragraph always is), else a copy
/// made in `owned`.
std::string_view joined_lines(std::string_view text, std::string& owned) {
  text = text::trim_view(text);
  bool joined = true;
  size_t start = 0;
  while (joined && start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    joined = !line.empty() && text::trim_view(line).size() == line.size();
    start = end + 1;
  }
  if (joined) return text;
  for_each_line(text, [&](std::string_view line) {
    std::string_view trimmed = text::trim_view(line);
    if (trimmed.empty()) return;
    if (!owned.empty()) owned.push_back('\n');
    owned.append(trimmed);
  });
  return owned;
}

/// Hands each window to `add` with `context` in front where it is not
/// already there.
template <class Add>
void add_window(std::string window, std::string_view context, Add& add) {
  if (window.empty()) return;
  if (!context.empty() && !text::starts_with(window, context)) {
    std::string with_context;
    with_context.reserve(context.size() + 2 + window.size());
    with_context.append(context).append("\n\n").append(window);
    window = std::move(with_context);
  }
  add(std::move(window));
}

/// The windows of joined text that is not valid UTF-8, by decoded
/// characters (every invalid piece one replacement character).
template <class Add>
void windows_of_invalid(std::string_view joined, std::string_view context, Add& add) {
  const std::u32string chars = decode(joined);
  const size_t n = chars.size();
  for (size_t start = 0;;) {
    size_t end = std::min(start + kChunkTargetChars, n);
    if (start + kChunkTargetChars < n) {
      for (size_t pos = start + kChunkTargetChars - 1; pos >= start + kEarliestCutOffset; --pos) {
        if (is_window_cut(chars[pos])) {
          end = pos + 1;
          break;
        }
      }
    }
    add_window(text::trim(encode(std::u32string_view(chars).substr(start, end - start))), context, add);
    if (end == n) break;
    start = end < kWindowOverlapChars ? 0 : end - kWindowOverlapChars;
  }
}

/// split_long_block after its context was taken off the front: windows of
/// kChunkTargetChars characters over the joined lines, each cut after the
/// latest cut character past kEarliestCutOffset, kWindowOverlapChars apart.
template <class Add>
void split_windows(std::string_view text, std::string_view context, Add& add) {
  std::string owned;
  const std::string_view joined = joined_lines(text, owned);
  if (joined.empty()) return;
  if (!text::is_valid_utf8(joined)) {
    windows_of_invalid(joined, context, add);
    return;
  }
  // at[i]: the byte where character i of the window starts; at[count] is
  // the byte after its last character.
  std::vector<size_t> at;
  at.reserve(kChunkTargetChars + 1);
  for (size_t start = 0;;) {
    at.clear();
    size_t pos = start;
    while (at.size() < kChunkTargetChars && pos < joined.size()) {
      at.push_back(pos);
      pos += sequence_length(static_cast<unsigned char>(joined[pos]));
    }
    const size_t count = at.size();
    at.push_back(pos);
    const bool more = pos < joined.size();
    size_t end = count;
    if (more) {
      for (size_t i = kChunkTargetChars - 1; i >= kEarliestCutOffset; --i) {
        if (is_window_cut_at(joined, at[i])) {
          end = i + 1;
          break;
        }
      }
    }
    add_window(text::trim(joined.substr(at[0], at[end] - at[0])), context, add);
    if (!more) break;
    start = at[end - kWindowOverlapChars];
  }
}

template <class Add>
void split_block(std::string_view text, std::string_view context, Add& add) {
  if (!context.empty() && text::starts_with(text, context)) text.remove_prefix(context.size());
  split_windows(text, context, add);
}

/// The third phase, as chunks come: a small chunk before the first heading
/// is merged into the one after it.
class Merge {
 public:
  explicit Merge(const ChunkSink& emit) : emit_(emit) {}

  void operator()(std::string next) {
    if (stopped_) return;
    if (pending_.empty()) {
      pending_ = std::move(next);
      return;
    }
    const size_t pending_chars = text::char_count(pending_);
    const bool keep_apart = pending_chars > kMergeableChars ||
                            pending_chars + text::char_count(next) >= kChunkTargetChars ||
                            starts_with_heading_mark(pending_) || starts_with_heading_mark(next);
    if (keep_apart) {
      give(std::move(pending_));
      pending_ = std::move(next);
    } else {
      append_part(pending_, next);
    }
  }

  void finish() {
    if (!pending_.empty()) give(std::move(pending_));
    pending_.clear();
  }

  bool stopped() const { return stopped_; }

 private:
  static bool starts_with_heading_mark(std::string_view chunk) {
    return text::starts_with(text::trim_start_view(chunk), "#");
  }

  void give(std::string chunk) {
    if (!stopped_ && !emit_(std::move(chunk))) stopped_ = true;
  }

  const ChunkSink& emit_;
  std::string pending_;
  bool stopped_ = false;
};

/// The second phase's working state.
class Chunking {
 public:
  explicit Chunking(Merge& merge) : merge_(merge) {}

  void heading(const Heading& block) {
    flush_current();
    size_t keep = std::min(block.level - 1, kMaxHeadingDepth - 1);
    if (stack_.size() > keep) stack_.resize(keep);
    stack_.push_back(block.title);
    previous_.reset();
  }

  void paragraph(std::string_view p) {
    std::string context = heading_context(stack_);
    // The body is the paragraph, with the heading context in front when it
    // opens a chunk; a long one is cut without being copied first.
    const bool prefixed = current_.empty() && !context.empty();
    const size_t body_chars = (prefixed ? text::char_count(context) + 2 : 0) + text::char_count(p);
    if (body_chars > kSplitAboveChars) {
      flush_current();
      // The context taken off the front of a prefixed body leaves the
      // paragraph itself (the split trims what is left).
      if (prefixed) {
        split_windows(p, context, merge_);
      } else {
        split_block(p, context, merge_);
      }
      previous_.reset();
      return;
    }
    std::string body = prefixed ? context + "\n\n" + std::string(p) : std::string(p);
    if (!current_.empty() && text::char_count(current_) + 2 + body_chars > kChunkTargetChars) {
      flush_current();
      if (previous_) current_ = context.empty() || *previous_ == context ? *previous_ : context + "\n\n" + *previous_;
    }
    append_part(current_, body);
    previous_ = std::string(p);
  }

  void flush_current() {
    std::string trimmed = text::trim(current_);
    current_.clear();
    if (trimmed.empty()) return;
    if (text::char_count(trimmed) > kSplitAboveChars) {
      split_block(trimmed, "", merge_);
      return;
    }
    merge_(std::move(trimmed));
  }

 private:
  Merge& merge_;
  std::vector<std::string> stack_;
  std::string current_;
  std::optional<std::string> previous_;
};

}  // namespace

void chunk_text_each(std::string_view text, const ChunkSink& emit) {
  Merge merge(emit);
  Chunking state(merge);
  for_each_block(
      text, [&](const Heading& heading) { state.heading(heading); },
      [&](std::string_view paragraph) { state.paragraph(paragraph); }, [&] { return merge.stopped(); });
  if (merge.stopped()) return;
  state.flush_current();
  merge.finish();
}

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  chunk_text_each(text, [&](std::string&& chunk) {
    chunks.push_back(std::move(chunk));
    return true;
  });
  return chunks;
}

std::vector<std::string> split_long_block(std::string_view text, std::string_view context) {
  std::vector<std::string> windows;
  auto add = [&](std::string window) { windows.push_back(std::move(window)); };
  split_block(text, context, add);
  return windows;
}

}  // namespace knowledge::import_doc
