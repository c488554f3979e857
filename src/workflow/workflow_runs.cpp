// Workflow-run records: open, record the agent, close.
#include "workflow/workflow_runs.h"

#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace workflow::context {

std::string preview(std::string_view text) { return text::take_chars(text::trim_view(text), kPreviewChars); }

Result<std::string> start_workflow_run(const sqlite::Connection& connection, const std::string& request_id,
                                       const std::string& session_id, const std::string& kind,
                                       std::string_view input) {
  int64_t now = util::now_ms();
  std::string id = ids::new_prefixed_id("workflow_run");
  TRY(connection.execute(
      "INSERT INTO agent_workflow_runs (id, request_id, session_id, agent_id, kind, status, input_preview, "
      "started_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'running', ?6, ?7, ?8, ?9)",
      id, request_id, session_id, sqlite::null, kind, preview(input), now, now, now));
  return id;
}

Status set_workflow_run_agent(const sqlite::Connection& connection, const std::string& workflow_run_id,
                              const std::string& agent_id) {
  TRY(connection.execute("UPDATE agent_workflow_runs SET agent_id = ?2, updated_at = ?3 WHERE id = ?1",
                         workflow_run_id, agent_id, util::now_ms()));
  return {};
}

Status finish_workflow_run(const sqlite::Connection& connection, const std::string& workflow_run_id,
                           const std::string& status, std::string_view output,
                           const std::optional<std::string>& error) {
  TRY(connection.execute(
      "UPDATE agent_workflow_runs SET status = ?2, output_preview = ?3, error_message = ?4, finished_at = ?5, "
      "latency_ms = ?5 - started_at, updated_at = ?5 WHERE id = ?1",
      workflow_run_id, status, preview(output), error.value_or(""), util::now_ms()));
  return {};
}

}  // namespace workflow::context
