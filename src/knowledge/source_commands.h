// The knowledge-source commands.
#pragma once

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

}  // namespace knowledge
