// Agent links of knowledge sources.
#include "knowledge/source_links.h"

#include <algorithm>

#include "app/app_state.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

std::vector<std::string> normalized_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string trimmed = text::trim(id);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first: {" b", "a", "b",
  // ""} becomes {"a", "b"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The delete and the inserts form one transaction that only the last line commits; a failing
// insert returns before that. An empty `ids` removes all links of the agent.
Status replace_links(const sqlite::Connection& db, std::string_view agent_id, const std::vector<std::string>& ids) {
  auto transaction = TRY(sqlite::Transaction::begin(db, "BEGIN DEFERRED"));
  TRY(db.execute("DELETE FROM agent_knowledge_sources WHERE agent_id = ?1", agent_id));
  const int64_t now = util::now_ms();
  for (const auto& id : ids) {
    TRY(db.execute("INSERT INTO agent_knowledge_sources (agent_id, source_id, created_at) VALUES (?1, ?2, ?3)",
                   agent_id, id, now));
  }
  return transaction.commit();
}

json ids_to_json(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

// The join leaves out links whose source no longer exists. Disabled sources are included, placed
// after the enabled ones. The order is the same as in list_agent_sources, so both lists line up.
Result<std::vector<std::string>> agent_source_ids(const sqlite::Connection& connection, std::string_view agent_id) {
  return connection.query_all(
      "SELECT aks.source_id FROM agent_knowledge_sources aks JOIN knowledge_sources s ON s.id = aks.source_id "
      "WHERE aks.agent_id = ?1 ORDER BY s.enabled DESC, s.updated_at DESC, s.name ASC",
      [](const sqlite::Statement& row) { return row.column_text(0); }, agent_id);
}

Result<std::vector<KnowledgeSource>> list_agent_sources(const sqlite::Connection& connection,
                                                        std::string_view agent_id) {
  // The columns carry the prefix "s." because both tables have a created_at, which would be
  // ambiguous without it. Their set and order must suit map_source_row, which reads each row.
  auto statement = TRY(connection.prepare(
      "SELECT s.id, s.name, s.description, s.source_type, s.enabled, s.retrieval_mode, s.config_json, s.timeout_ms, "
      "s.top_k, s.created_at, s.updated_at FROM agent_knowledge_sources aks "
      "JOIN knowledge_sources s ON s.id = aks.source_id WHERE aks.agent_id = ?1 "
      "ORDER BY s.enabled DESC, s.updated_at DESC, s.name ASC"));
  TRY(statement.bind(1, agent_id));
  std::vector<KnowledgeSource> sources;
  while (TRY(statement.step())) sources.push_back(TRY(map_source_row(statement)));
  return sources;
}

Result<json> list_agent_knowledge_source_ids(AppState& state, std::string_view agent_id) {
  auto db = TRY(state.db.lock());
  return ids_to_json(TRY(agent_source_ids(*db, agent_id)));
}

Result<json> save_agent_knowledge_source_ids(AppState& state, std::string_view agent_id,
                                             const std::vector<std::string>& source_ids) {
  auto db = TRY(state.db.lock());
  // EXISTS yields 1 or 0, so an unknown agent is refused before any id is looked at.
  if (TRY(db->query_int("SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)", agent_id)) != 1) {
    return fail("Agent not found.");
  }
  std::vector<std::string> ids = normalized_ids(source_ids);
  // Every id is checked before replace_links deletes anything, so a single unknown one refuses the
  // whole list and the agent's old links stay.
  for (const auto& id : ids) {
    if (TRY(db->query_int("SELECT EXISTS(SELECT 1 FROM knowledge_sources WHERE id = ?1)", id)) != 1) {
      return fail("Invalid knowledge source.");
    }
  }
  TRY(replace_links(*db, agent_id, ids));
  // Read back from the tables, so the answer comes in the listing order, enabled sources first,
  // and not in the sorted order of `ids`.
  return ids_to_json(TRY(agent_source_ids(*db, agent_id)));
}

}  // namespace knowledge
