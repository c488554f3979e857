// Commands on single chunks of a document: list, edit, remove. The edit and
// the removal are shared with the flat knowledge-item commands.
#pragma once

#include <string>
#include <string_view>

#include "knowledge/chunk_search.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

/// The typed form of the `KnowledgeChunkInput` object; all three keys are
/// required and nothing is converted.
struct ChunkInput {
  std::string title;
  std::string content;
  bool enabled = true;
};
/// Reads an object (other keys ignored) or an array of the three values in
/// the order title, content, enabled; fails with the reader's message.
Result<ChunkInput> read_chunk_input(const json& value);

/// Every chunk of the document (id used as received), enabled or not, in
/// `chunk_index` order, as a JSON array. An unknown id gives an empty array.
Result<json> list_knowledge_chunks(AppState& state, std::string_view document_id);

/// Stores the trimmed title and content and the enabled flag of one chunk
/// and answers it as it then reads; `original_content` stays. Blank title or
/// content answers "knowledge.chunkRequired", an unknown id
/// "knowledge.chunkUpdateMissing" (UI language), and nothing is written.
Result<KnowledgeChunk> update_chunk(AppState& state, std::string_view id, std::string_view title,
                                    std::string_view content, bool enabled);

/// Deletes one chunk; an unknown id answers "knowledge.chunkDeleteMissing".
/// The document row stays even when its last chunk goes.
Status delete_chunk(AppState& state, std::string_view id);

}  // namespace knowledge
