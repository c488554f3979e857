// Reading and writing `agent_memory_docs`.
#include "memories/memory_store.h"

#include "platform/sqlite.h"

namespace workflow::context {

// Reads and upserts the one memory row of an agent on a connection the caller holds. Reading turns
// a failed query, a missing row and an unreadable column alike into the empty text, so a caller
// cannot tell them apart, while writing reports its failure.
std::string load_agent_memory_doc(const sqlite::Connection& connection, std::string_view agent_id) {
  auto row = connection.query_optional("SELECT content FROM agent_memory_docs WHERE agent_id = ?1",
                                       [](const sqlite::Statement& s) { return s.checked_text(0); }, agent_id);
  // The order matters: each test looks inside the value that the one before it has shown to exist.
  if (!row.ok() || !row.value() || !row.value()->ok()) return "";
  return row.value()->value();
}

}  // namespace workflow::context

namespace memories {

Status save_memory_doc(const sqlite::Connection& connection, std::string_view agent_id, std::string_view content,
                       int64_t updated_at) {
  TRY(connection.execute(
      "INSERT INTO agent_memory_docs (agent_id, content, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(agent_id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at",
      agent_id, content, updated_at));
  return {};
}

}  // namespace memories
