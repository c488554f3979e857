// Replacing the set of knowledge bases an agent may search.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace agents {

/// Each id trimmed, blank ones dropped, the rest sorted by bytes and
/// de-duplicated.
std::vector<std::string> clean_knowledge_base_ids(const std::vector<std::string>& ids);

/// Binds `agent_id` to exactly the cleaned ids on the caller's locked
/// connection and answers the bindings as `knowledge::agent_knowledge_base_ids`
/// reads them. Fails with "agents.configureMissing" for an unknown agent and
/// "agents.invalidKnowledgeBase" for the first unknown base, before anything is
/// written; the replacement itself runs in one transaction, so a failure there
/// leaves the previous bindings.
Result<std::vector<std::string>> save_knowledge_base_ids(const sqlite::Connection& connection,
                                                         std::string_view agent_id,
                                                         const std::vector<std::string>& ids, bool is_zh);

}  // namespace agents
