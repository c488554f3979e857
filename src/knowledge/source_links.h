// Links between agents and external knowledge sources: the ids an agent is
// linked to, the sources themselves for retrieval, and the save that
// replaces an agent's links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knowledge/source_record.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace knowledge {

/// The source ids linked to the agent (id as received), enabled sources
/// first, then newest update, then name. Unknown agents give an empty list.
/// The caller holds the connection's lock.
Result<std::vector<std::string>> agent_source_ids(const sqlite::Connection& connection, std::string_view agent_id);

/// Every source linked to the agent in the same order, whatever its type,
/// flag and mode, with its stored configuration (no key attached). The caller
/// holds the connection's lock.
Result<std::vector<KnowledgeSource>> list_agent_sources(const sqlite::Connection& connection,
                                                        std::string_view agent_id);

/// `agent_source_ids` under the lock, as a JSON array.
Result<json> list_agent_knowledge_source_ids(AppState& state, std::string_view agent_id);

/// Replaces all links of the agent with the given ids (trimmed, blanks
/// dropped, sorted, duplicates removed) in one transaction and answers the
/// agent's ids as listed afterwards. "Agent not found." and "Invalid
/// knowledge source." are checked before anything is written; a failing
/// write rolls back and keeps the earlier links.
Result<json> save_agent_knowledge_source_ids(AppState& state, std::string_view agent_id,
                                             const std::vector<std::string>& source_ids);

}  // namespace knowledge
