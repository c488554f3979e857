// Reading an agent's knowledge-base bindings.
#include "knowledge/agent_bindings.h"

#include "platform/sqlite.h"

namespace knowledge {

Result<std::vector<std::string>> agent_knowledge_base_ids(const sqlite::Connection& connection,
                                                          std::string_view agent_id) {
  return connection.query_all(
      "SELECT akb.knowledge_base_id FROM agent_knowledge_bases akb JOIN knowledge_bases kb ON kb.id = "
      "akb.knowledge_base_id WHERE akb.agent_id = ?1 ORDER BY CASE WHEN kb.id = 'kb_default' THEN 0 ELSE 1 END, "
      "kb.updated_at DESC",
      [](const sqlite::Statement& row) { return row.column_text(0); }, agent_id);
}

}  // namespace knowledge
