// The chunker as it was before it streamed (whole-text phases, characters
// decoded to UTF-32): the reference the streaming chunker must match.
#include "kstore/chunker_reference.h"

#include <algorithm>

#include <optional>

#include "knowledge/chunker.h"
#include "platform/text.h"

namespace kstore_test::reference {

using namespace knowledge::import_doc;

namespace {

// Deeper marks are clamped to this, so "#### x" is stored as level 3 and the title stack holds at
// most three entries.
constexpr size_t kMaxHeadingDepth = 3;
// Both bounds are inclusive and count characters, not bytes: a numbered line of 48 characters can
// be a heading, one of 49 is a paragraph.
constexpr size_t kMinHeadingLikeChars = 2;
constexpr size_t kMaxHeadingLikeChars = 48;
constexpr size_t kMaxMarkdownHashes = 6;

// A heading or paragraph with its text already trimmed. A paragraph keeps level 0, which
// Chunking::paragraph does not read.
struct Block {
  bool is_heading = false;
  std::string text;
  size_t level = 0;  // headings only: 1 to 3
};

// The loop ends only because decode_at moves `pos` past what it read. In the result one index is
// one character, which is what lets split_long_block cut by character offset.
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

/// The lines of `text`: cut at "\n", a "\r" right before it dropped, no
/// empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so it must outlive them. "a\r\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Wider than is_window_cut: a semicolon keeps a line from being a heading but does not end a
// window.
bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U';':
    case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// One to ten only. A line that starts with the numeral for zero therefore stays a paragraph.
bool is_chinese_numeral(char32_t c) {
  switch (c) {
    case U'\u4E00': case U'\u4E8C': case U'\u4E09': case U'\u56DB': case U'\u4E94':
    case U'\u516D': case U'\u4E03': case U'\u516B': case U'\u4E5D': case U'\u5341':
      return true;
    default:
      return false;
  }
}

// "\n" counts because split_long_block joins its lines with it, so a window may end at a line end.
bool is_window_cut(char32_t c) {
  return c == U'\n' || c == U'!' || c == U'.' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

/// "# Title", "## Title ##" and the like; nullopt when the line is not one.
std::optional<Block> markdown_heading(std::string_view line) {
  // A line of nothing but "#" finds no other character. Using its length as the count makes the
  // next check refuse it.
  size_t hashes = line.find_first_not_of('#');
  if (hashes == std::string_view::npos) hashes = line.size();
  // The length test must stand before `line[hashes]`, which would otherwise read past the view.
  // "#Title" fails on the missing space, "####### word" on its seven signs.
  if (hashes < 1 || hashes > kMaxMarkdownHashes || hashes >= line.size() || line[hashes] != ' ') {
    return std::nullopt;
  }
  std::string_view rest = text::trim_view(line.substr(hashes));
  size_t first = rest.find_first_not_of('#');
  if (first == std::string_view::npos) return std::nullopt;
  // Closing signs are cut off here: "## Title ##" leaves "Title " and the trim gives "Title".
  size_t last = rest.find_last_not_of('#');
  std::string title = text::trim(rest.substr(first, last - first + 1));
  // "# # #" gets this far with a single space between the signs, which trims to nothing.
  if (title.empty()) return std::nullopt;
  return Block{true, std::move(title), std::min(hashes, kMaxHeadingDepth)};
}

/// Short title-like lines: numbered, ending in a colon, or a Chinese chapter.
std::optional<Block> heading_like(std::string_view line) {
  // Checked before decoding, so long paragraphs are not decoded and `front()` and `back()` have
  // characters to read.
  size_t chars = text::char_count(line);
  if (chars < kMinHeadingLikeChars || chars > kMaxHeadingLikeChars) return std::nullopt;
  std::u32string decoded = decode(line);
  char32_t first = decoded.front();
  char32_t last = decoded.back();
  // Tested before the numbering, so "2024 was good." stays text although it starts with a digit.
  if (is_sentence_end(last)) return std::nullopt;
  bool numbered = (first >= U'0' && first <= U'9') || is_chinese_numeral(first);
  bool colon = last == U':' || last == U'\uFF1A';
  if (!numbered && !colon && first != U'\u7B2C') return std::nullopt;
  // Strips the ASCII colon only, so "Note:" becomes "Note" while a full-width colon stays in the
  // title.
  std::string_view title = line;
  while (!title.empty() && title.back() == ':') title.remove_suffix(1);
  return Block{true, text::trim(title), 2};
}

// Marks win over the look of the line: "# 1. Intro:" takes level 1 from its sign and keeps its
// colon.
std::optional<Block> heading_of(std::string_view line) {
  if (auto heading = markdown_heading(line)) return heading;
  return heading_like(line);
}

// Used for paragraphs and fences alike. It empties `lines` for reuse and adds no block for blank
// content, so callers need not check whether anything was collected.
void push_paragraph(std::vector<std::string>& lines, std::vector<Block>& blocks) {
  std::string paragraph = text::trim(join_lines(lines));
  lines.clear();
  if (!paragraph.empty()) blocks.push_back(Block{false, std::move(paragraph), 0});
}

std::vector<Block> to_blocks(std::string_view text) {
  std::vector<Block> blocks;
  std::vector<std::string> paragraph;
  std::vector<std::string> fence;
  bool in_fence = false;
  for (std::string_view raw : split_lines(text)) {
    std::string line = text::trim(raw);
    // Worked out before `line` is moved away below. The same test opens and closes a fence, so
    // "```js" inside a fence closes it.
    bool fence_line = text::starts_with(line, "```");
    if (in_fence) {
      // Inside a fence, empty lines and "#" lines are kept as text, so they neither end the block
      // nor become headings.
      fence.push_back(std::move(line));
      if (fence_line) {
        push_paragraph(fence, blocks);
        in_fence = false;
      }
    } else if (fence_line) {
      push_paragraph(paragraph, blocks);
      fence.push_back(std::move(line));
      in_fence = true;
    } else if (line.empty()) {
      push_paragraph(paragraph, blocks);
    } else if (auto heading = heading_of(line)) {
      // The open paragraph goes first, so that blocks keep the order of the text.
      push_paragraph(paragraph, blocks);
      blocks.push_back(std::move(*heading));
    } else {
      paragraph.push_back(std::move(line));
    }
  }
  // An unclosed fence runs to the end of the text. At most one of the two lists holds lines here,
  // because opening a fence empties the paragraph first.
  if (in_fence) push_paragraph(fence, blocks);
  push_paragraph(paragraph, blocks);
  return blocks;
}

// The number of signs comes from the place in the stack, not from the level in the source: a lone
// "### Deep" is written as "# Deep".
std::string heading_context(const std::vector<std::string>& stack) {
  std::string out;
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out.push_back('\n');
    out.append(k + 1, '#').append(" ").append(stack[k]);
  }
  return out;
}

// The two line breaks added here are the 2 in the size check of Chunking::paragraph.
void append_part(std::string& chunk, std::string_view part) {
  std::string_view trimmed = text::trim_view(part);
  if (trimmed.empty()) return;
  if (!chunk.empty()) chunk += "\n\n";
  chunk += trimmed;
}

void append_all(std::vector<std::string>& out, std::vector<std::string> more) {
  for (auto& item : more) out.push_back(std::move(item));
}

// Leaves `chunk` empty in every case, so the caller can start the next one at once.
void flush_chunk(std::string& chunk, std::vector<std::string>& out) {
  std::string trimmed = text::trim(chunk);
  chunk.clear();
  if (trimmed.empty()) return;
  // A chunk can outgrow the target, since a carried-over paragraph and the next one are joined
  // without a second size check. Past the split limit it is cut here, with no context to repeat.
  if (text::char_count(trimmed) > kSplitAboveChars) {
    append_all(out, split_long_block(trimmed, ""));
    return;
  }
  out.push_back(std::move(trimmed));
}

/// The second phase's working state.
struct Chunking {
  // Titles from the outermost inwards, the context of the paragraphs that follow.
  std::vector<std::string> stack;
  // The open chunk. It is empty after a heading or a long split, which tells paragraph() to put
  // the context in front.
  std::string current;
  // The last paragraph without its context, repeated at the start of the next chunk. Headings and
  // long splits clear it, so the repetition does not cross them.
  std::optional<std::string> previous;
  std::vector<std::string> out;

  // Makes no chunk itself. A heading with no paragraph before the next heading of its level leaves
  // no trace in the output.
  void heading(const Block& block) {
    flush_chunk(current, out);
    // A level 2 heading keeps one title: after A, B, C it leaves A and adds its own. The size
    // check stops resize() from adding empty titles when a deep heading comes first.
    size_t keep = std::min(block.level - 1, kMaxHeadingDepth - 1);
    if (stack.size() > keep) stack.resize(keep);
    stack.push_back(block.text);
    previous.reset();
  }

  void paragraph(const std::string& p) {
    std::string context = heading_context(stack);
    std::string body = current.empty() && !context.empty() ? context + "\n\n" + p : p;
    // Measured with the context included. The open chunk is flushed before the windows are added,
    // which keeps the output in text order.
    if (text::char_count(body) > kSplitAboveChars) {
      flush_chunk(current, out);
      append_all(out, split_long_block(body, context));
      previous.reset();
      return;
    }
    // With "# H" and paragraphs of 1000 characters, 1005 + 2 + 1000 = 2007 passes the 1600 the
    // tests expect, so the chunk is closed.
    if (!current.empty() && text::char_count(current) + 2 + text::char_count(body) > kChunkTargetChars) {
      flush_chunk(current, out);
      // `body` was built while a chunk was open and has no context, so the new chunk gets it here,
      // unless the carried paragraph is that very text.
      if (previous) current = context.empty() || *previous == context ? *previous : context + "\n\n" + *previous;
    }
    append_part(current, body);
    // Stores `p`, not `body`; otherwise the context would be repeated along with the paragraph.
    previous = p;
  }
};

bool starts_with_heading_mark(std::string_view chunk) { return text::starts_with(text::trim_start_view(chunk), "#"); }

// One pass in which `pending` collects small neighbours. After a merge its new size is tested
// against the next chunk, and an empty `pending` means that nothing has been taken yet.
std::vector<std::string> merge_small(std::vector<std::string> chunks) {
  std::vector<std::string> merged;
  std::string pending;
  for (auto& next : chunks) {
    if (pending.empty()) {
      pending = std::move(next);
      continue;
    }
    size_t pending_chars = text::char_count(pending);
    bool keep_apart = pending_chars > kMergeableChars || pending_chars + text::char_count(next) >= kChunkTargetChars ||
                      starts_with_heading_mark(pending) || starts_with_heading_mark(next);
    if (keep_apart) {
      merged.push_back(std::move(pending));
      pending = std::move(next);
    } else {
      append_part(pending, next);
    }
  }
  if (!pending.empty()) merged.push_back(std::move(pending));
  return merged;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text) {
  Chunking state;
  for (const Block& block : to_blocks(text)) {
    if (block.is_heading) {
      state.heading(block);
    } else {
      state.paragraph(block.text);
    }
  }
  // No heading follows the last paragraph, so its chunk is still open and would be lost without
  // this.
  flush_chunk(state.current, state.out);
  return merge_small(std::move(state.out));
}

std::vector<std::string> split_long_block(std::string_view text, std::string_view context) {
  // Taken off so that the windows measure the body alone; the loop at the end puts it back on each
  // of them.
  if (!context.empty() && text::starts_with(text, context)) text.remove_prefix(context.size());
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text::trim_view(text))) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  // Blank text gives no window at all, not even one holding just the context.
  if (lines.empty()) return {};
  const std::u32string chars = decode(join_lines(lines));
  const size_t n = chars.size();
  std::vector<std::string> windows;
  for (size_t start = 0;;) {
    size_t end = std::min(start + kChunkTargetChars, n);
    if (start + kChunkTargetChars < n) {
      // Searches backwards for the latest cut. With the limits the tests expect, it looks at
      // offsets 1599 down to 1180 and hard-cuts at 1600 if none is found.
      for (size_t pos = start + kChunkTargetChars - 1; pos >= start + kEarliestCutOffset; --pos) {
        if (is_window_cut(chars[pos])) {
          // One past the cut character, so the mark stays in its own window.
          end = pos + 1;
          break;
        }
      }
    }
    std::string window = text::trim(encode(std::u32string_view(chars).substr(start, end - start)));
    if (!window.empty()) windows.push_back(std::move(window));
    // Must come before the step back, or the last window would be cut again and again.
    if (end == n) break;
    // Steps back by the overlap, guarded against unsigned wrap-around. For 3300 characters without
    // a cut the windows are 0 to 1600, 1420 to 3020 and 2840 to 3300.
    start = end < kWindowOverlapChars ? 0 : end - kWindowOverlapChars;
  }
  if (context.empty()) return windows;
  for (auto& window : windows) {
    if (!text::starts_with(window, context)) window = std::string(context) + "\n\n" + window;
  }
  return windows;
}

}  // namespace kstore_test::reference
