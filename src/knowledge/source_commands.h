// The knowledge-source commands: list, create, update and delete. None of
// them ever answers an API key.
#pragma once

#include <string_view>

#include "knowledge/source_record.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace knowledge {

/// Validates the input, checks an MCP source's tool, splits the API key out
/// of the configuration, inserts the source (texts trimmed, time-out and
/// result count clamped) and stores the key encrypted apart from the row.
/// Answers the new source without any key. The database lock is held for
/// the whole command. A failed rule writes nothing; a key that cannot be
/// stored answers its error and leaves the new row in place.
Result<json> create_knowledge_source(AppState& state, const KnowledgeSourceInput& input);

/// Every source, enabled first, then newest update, then name, keys stripped.
Result<json> list_knowledge_sources(AppState& state);

/// Rewrites every column of the source but its id and creation time, by the
/// rules of creation. A key in the new configuration replaces the stored
/// one; without one the stored key stays (a key still left in an old stored
/// configuration is moved into the key store). An unknown id answers
/// "Query returned no rows"; a key that cannot be stored answers its error
/// and leaves the updated row.
Result<json> update_knowledge_source(AppState& state, std::string_view id, const KnowledgeSourceInput& input);

/// Deletes the source with its key and agent links; an unknown id is no
/// error. Answers null.
Result<json> delete_knowledge_source(AppState& state, std::string_view id);

}  // namespace knowledge
