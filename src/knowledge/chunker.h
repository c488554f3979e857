// The document chunker: cuts the plain text of one document into the ordered
// chunk texts that the knowledge base stores and searches. Used by the
// document import and the web importer. Pure functions; every length counts
// Unicode characters.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge::import_doc {

/// Target size of a chunk; also the window length of a split.
inline constexpr size_t kChunkTargetChars = 1600;
/// A block (or closed chunk) longer than this is split into windows.
inline constexpr size_t kSplitAboveChars = 3200;
/// A window is cut early only at a position more than this after its start.
inline constexpr size_t kEarliestCutOffset = 1180;
/// Overlap between consecutive windows of a split.
inline constexpr size_t kWindowOverlapChars = 180;
/// A chunk of at most this many characters may be merged with its successor.
inline constexpr size_t kMergeableChars = 299;

/// The chunk texts of `text`, in document order; empty when it holds nothing
/// to store. Markdown fences and "#" headings, numbered lines, lines ending
/// in a colon and Chinese chapter lines shape the chunks: a chunk under a
/// heading starts with the path of up to three enclosing headings written as
/// "#", "##", "###" lines. Chunks aim at kChunkTargetChars and neighbours
/// overlap by one paragraph. Every text is trimmed and non-empty.
std::vector<std::string> chunk_text(std::string_view text);

/// Takes each chunk as it is cut; false stops the cutting.
using ChunkSink = std::function<bool(std::string&& chunk)>;

/// The chunks of chunk_text, handed to `emit` one by one as they are cut
/// (each is final when handed on), until it answers false. Beside `text` it
/// holds little more than the chunk being made: a paragraph of one line is
/// read where it lies, and a long block is cut into windows without a
/// decoded copy, so a text that is one line of hundreds of megabytes costs
/// no copy of itself.
void chunk_text_each(std::string_view text, const ChunkSink& emit);

/// `text` (with a leading `context` removed) as windows of at most
/// kChunkTargetChars overlapping by kWindowOverlapChars, each cut after the
/// latest line end or sentence end past kEarliestCutOffset where there is
/// one; every window then starts with `context` when that is not empty.
std::vector<std::string> split_long_block(std::string_view text, std::string_view context);

}  // namespace knowledge::import_doc
