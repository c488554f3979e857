// The flat knowledge-item commands: the newest enabled chunks of every base,
// and items typed in by hand, each one document with one chunk in the
// default base.
#pragma once

#include <string>
#include <string_view>

#include "knowledge/chunk_search.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

/// How many items the flat list shows.
inline constexpr int64_t kItemListLimit = 12;

/// The typed form of the `KnowledgeInput` object; all three keys required.
struct ItemInput {
  std::string title;
  std::string content;
  std::string source;
};
/// Reads an object (other keys ignored) or an array of the three texts in
/// the order title, content, source; fails with the reader's message.
Result<ItemInput> read_item_input(const json& value);

/// The newest enabled chunks of all bases as items, newest first.
Result<json> list_knowledge(AppState& state);

/// Writes a "manual" document and its one chunk into "kb_default" in one
/// transaction (texts trimmed) and answers the item, whose id is the chunk's.
/// Blank title or content answers "knowledge.itemRequired"; nothing is written.
Result<json> create_knowledge(AppState& state, const ItemInput& input);

/// Edits the chunk's title and content and enables it again; the stored
/// source stays whatever the input says. Errors as `update_chunk`.
Result<json> update_knowledge(AppState& state, std::string_view id, const ItemInput& input);

/// Removes the chunk; its document stays. Errors as `delete_chunk`.
Result<json> delete_knowledge(AppState& state, std::string_view id);

}  // namespace knowledge
