// Saving an agent's knowledge-base bindings.
#include "models/agent_knowledge_bases.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "knowledge/agent_bindings.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace agents {

namespace {

// Replaces an agent's knowledge-base bindings. The ids are cleaned, each one is looked up, the old
// rows are swapped for the new ones in one transaction, and the answer is read back from the
// database. The lookups come before the transaction begins, so a bad id ends the call while the
// old rows are still untouched.
Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// An empty list passes, which is how a caller removes all bindings of an agent.
Status check_bases_exist(const sqlite::Connection& connection, const std::vector<std::string>& ids, bool is_zh) {
  for (const auto& id : ids) {
    int64_t exists = TRY(connection.query_int("SELECT EXISTS(SELECT 1 FROM knowledge_bases WHERE id = ?1)", id));
    if (exists != 1) return catalogue_error(is_zh, "agents.invalidKnowledgeBase");
  }
  return {};
}

Status replace_bindings(const sqlite::Connection& connection, std::string_view agent_id,
                        const std::vector<std::string>& ids) {
  auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN DEFERRED"));
  TRY(connection.execute("DELETE FROM agent_knowledge_bases WHERE agent_id = ?1", agent_id));
  // Taken once, so the rows of one save share the same created_at. A base that was already bound
  // gets the new time too, since its row was deleted above.
  const int64_t now = util::now_ms();
  for (const auto& id : ids) {
    TRY(connection.execute(
        "INSERT INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) VALUES (?1, ?2, ?3)", agent_id,
        id, now));
  }
  return transaction.commit();
}

}  // namespace

std::vector<std::string> clean_knowledge_base_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> cleaned;
  for (const auto& id : ids) {
    std::string trimmed = text::trim(id);
    if (!trimmed.empty()) cleaned.push_back(std::move(trimmed));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: "b ", "a", "b"
  // is trimmed to "b", "a", "b", sorted to "a", "b", "b" and ends as "a", "b".
  std::sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  return cleaned;
}

Result<std::vector<std::string>> save_knowledge_base_ids(const sqlite::Connection& connection,
                                                         std::string_view agent_id,
                                                         const std::vector<std::string>& ids, bool is_zh) {
  int64_t agent_exists = TRY(connection.query_int("SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)", agent_id));
  if (agent_exists != 1) return catalogue_error(is_zh, "agents.configureMissing");
  const std::vector<std::string> cleaned = clean_knowledge_base_ids(ids);
  TRY(check_bases_exist(connection, cleaned, is_zh));
  TRY(replace_bindings(connection, agent_id, cleaned));
  return knowledge::agent_knowledge_base_ids(connection, agent_id);
}

}  // namespace agents
