// Live run steps: stored, closed by the next step, and emitted.
#include "chat/run_steps.h"

#include "app/app_state.h"
#include "chat/chat_delta.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/sqlite_savepoint.h"
#include "workflow/stored_steps.h"

namespace chat::run_steps {

// Keeps a request's progress visible by writing each step to the database and sending it to the
// page. The phase decides the stored status, and a new step first closes whatever is still running
// for the same request. Storing happens under the database lock and in a savepoint, while the
// event goes out afterwards with the lock released. Database errors are swallowed on the way, so
// progress reporting cannot stop the request itself.
std::optional<std::string> live_status(std::string_view phase) {
  if (phase == "done") return std::nullopt;
  if (phase == "error") return "error";
  if (phase == "tool_done") return "done";
  if (phase == "tool_cancelled" || phase == "generation_cancelled") return "cancelled";
  // Any phase not named above counts as a step in progress, so a new closing phase needs its own
  // line or its row stays "running" until the next step.
  return "running";
}

namespace {

// Closes every running row of the request, not just the newest. Values already present are kept by
// COALESCE; otherwise a step started at 1000 and closed at 1450 gets a latency of 450 ms.
void close_running_steps(const sqlite::Connection& connection, const std::string& request_id, int64_t now) {
  (void)connection.execute(
      "UPDATE message_run_steps SET status = CASE WHEN status = 'running' THEN 'done' ELSE status END, "
      "finished_at = COALESCE(finished_at, ?2), latency_ms = COALESCE(latency_ms, ?2 - started_at), "
      "updated_at = ?2 WHERE request_id = ?1 AND status = 'running'",
      request_id, now);
}

void insert_live_step(const sqlite::Connection& connection, const std::string& request_id,
                      const std::string& session_id, const std::string& phase, const std::string& label,
                      const std::optional<std::string>& skill_name, const std::optional<std::string>& detail,
                      const std::string& status, int64_t now) {
  // A running step leaves finish time and latency NULL for close_running_steps to fill in. A step
  // that arrives with a final status is stored as already finished, with latency 0.
  bool running = status == "running";
  std::optional<int64_t> finished_at = running ? std::nullopt : std::optional<int64_t>(now);
  std::optional<int64_t> latency = running ? std::nullopt : std::optional<int64_t>(0);
  int64_t sequence = workflow::context::next_step_sequence(connection, request_id);
  (void)connection.execute(
      "INSERT INTO message_run_steps (id, session_id, request_id, phase, label, detail, status, skill_name, "
      "started_at, finished_at, latency_ms, sequence, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      ids::new_prefixed_id("run_step"), session_id, request_id, phase, label, detail, status, skill_name, now,
      finished_at, latency, sequence, now, now);
}

}  // namespace

void store_live_step(const sqlite::Connection& connection, const std::string& request_id,
                     const std::string& session_id, const std::string& phase, const std::string& label,
                     const std::optional<std::string>& skill_name, const std::optional<std::string>& detail) {
  auto savepoint = sqlite::Savepoint::begin(connection, sqlite::Durability::Light);
  // One clock reading serves both statements, so the closed step ends exactly when the new one
  // starts.
  int64_t now = util::now_ms();
  // Must come before the insert: the update matches by request and running status, so it would
  // otherwise close the new row at once.
  close_running_steps(connection, request_id, now);
  if (auto status = live_status(phase)) {
    insert_live_step(connection, request_id, session_id, phase, label, skill_name, detail, *status, now);
  }
  // The savepoint is checked only here, so both statements are attempted even if it could not be
  // opened.
  if (savepoint.ok()) (void)savepoint->commit();
}

void emit_live_step(Shell& shell, const std::string& request_id, const std::string& session_id,
                    const std::string& phase, const std::string& label, std::optional<std::string> skill_name,
                    std::optional<std::string> detail) {
  ChatDelta delta;
  delta.request_id = request_id;
  delta.session_id = session_id;
  // The delta's status carries the readable label; the stored status from live_status is not sent.
  delta.status = label;
  delta.skill_name = std::move(skill_name);
  delta.phase = phase;
  delta.detail = std::move(detail);
  emit_chat_delta(shell, delta);
}

}  // namespace chat::run_steps

namespace chat::commands {

void record_run_step(Shell& shell, AppState& state, const std::string& request_id, const std::string& session_id,
                     const std::string& phase, const std::string& label, std::optional<std::string> skill_name,
                     std::optional<std::string> detail) {
  // The lock lives only as long as this if statement, so sending the event below does not hold up
  // other database users.
  if (auto db = state.db.lock(); db.ok()) {
    run_steps::store_live_step(*db.value(), request_id, session_id, phase, label, skill_name, detail);
  }
  // Moving is possible only at this point, because the store call above still reads both
  // optionals.
  run_steps::emit_live_step(shell, request_id, session_id, phase, label, std::move(skill_name), std::move(detail));
}

}  // namespace chat::commands
