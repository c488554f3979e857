// Stored run steps of a workflow run.
#include "workflow/stored_steps.h"

#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/sqlite_savepoint.h"

namespace workflow::context {

int64_t next_step_sequence(const sqlite::Connection& connection, const std::string& request_id) {
  auto next = connection.query_int(
      "SELECT COALESCE(MAX(sequence), 0) + 1 FROM message_run_steps WHERE request_id = ?1", request_id);
  return next.ok() ? next.value() : 1;
}

Status append_workflow_step(const sqlite::Connection& connection, const std::string& workflow_run_id,
                            const std::string& request_id, const std::string& session_id, const std::string& phase,
                            const std::string& label, const std::optional<std::string>& detail,
                            const std::string& status) {
  // The step and the run's time in one commit; a light one, as the steps are
  // progress records.
  auto savepoint = TRY(sqlite::Savepoint::begin(connection, sqlite::Durability::Light));
  int64_t now = util::now_ms();
  int64_t sequence = next_step_sequence(connection, request_id);
  TRY(connection.execute(
      "INSERT INTO message_run_steps (id, session_id, request_id, phase, label, detail, status, started_at, "
      "finished_at, latency_ms, sequence, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      ids::new_prefixed_id("run_step"), session_id, request_id, phase, label, detail, status, now, now, int64_t{0},
      sequence, now, now));
  // A run whose time cannot be touched still keeps the step; the caller
  // hears of the failure.
  auto touched =
      connection.execute("UPDATE agent_workflow_runs SET updated_at = ?2 WHERE id = ?1", workflow_run_id, now);
  TRY(savepoint.commit());
  if (!touched.ok()) return touched.take_error();
  return {};
}

Status record_workflow_step(const sqlite::Connection& connection, const std::string& request_id,
                            const std::string& session_id, const std::string& phase, const std::string& label,
                            const std::optional<std::string>& detail, const std::string& status) {
  std::string run_id = TRY(connection.query_row(
      "SELECT id FROM agent_workflow_runs WHERE request_id = ?1",
      [](const sqlite::Statement& row) { return row.column_text(0); }, request_id));
  return append_workflow_step(connection, run_id, request_id, session_id, phase, label, detail, status);
}

}  // namespace workflow::context
