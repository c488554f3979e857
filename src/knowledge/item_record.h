// Retrieval hits (`KnowledgeItem`) as the page and the prompt receive them:
// the conversion of a local chunk and the JSON form.
#pragma once

#include <vector>

#include "knowledge/chunk_search.h"
#include "platform/json.h"

namespace knowledge {

/// A local chunk as a hit: its id, title, content, source and times, with
/// provider "local" and no score, address or metadata.
KnowledgeItem item_from_chunk(const KnowledgeChunk& chunk);

/// Ten keys in field order; a missing score (or one that is not finite), a
/// missing address and empty metadata are written as null.
json item_to_json(const KnowledgeItem& item);
json items_to_json(const std::vector<KnowledgeItem>& items);

}  // namespace knowledge
