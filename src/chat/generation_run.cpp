// The generation run and the storing of its reply.
#include "chat/generation_run.h"

#include "app/app_state.h"
#include "chat/database_access.h"
#include "chat/live_replies.h"
#include "chat/program_end.h"
#include "chat/request_events.h"
#include "chat/run_steps.h"
#include "chat/token_usage.h"
#include "context/compression.h"
#include "db/read_connections.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/sqlite_savepoint.h"
#include "sessions/history.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_runs.h"

namespace chat::commands {

namespace {

struct StoredReply {
  std::string message_id;
  int64_t created_at = 0;
};

/// What belongs to a stored reply: the links of the request's tool calls
/// and steps, the usage (success only) and the closed workflow run.
Status complete_reply(const sqlite::Connection& connection, const StoredReply& stored, const std::string& session_id,
                      const std::string& request_id, const std::string& workflow_run_id,
                      const workflow::context::WorkflowContext& context, const std::string& content,
                      const GenerationOutcome& outcome, int64_t started_at) {
  TRY(connection.execute(
      "UPDATE skill_invocations SET message_id = ?1 WHERE session_id = ?2 AND message_id IS NULL "
      "AND created_at >= ?3 AND created_at <= ?4",
      stored.message_id, session_id, started_at, stored.created_at));
  TRY(connection.execute(
      "UPDATE message_run_steps SET message_id = ?1, updated_at = ?4 WHERE session_id = ?2 AND request_id = ?3",
      stored.message_id, session_id, request_id, stored.created_at));
  if (outcome.kind == OutcomeKind::Success) {
    TRY(record_token_usage(connection, request_id, session_id, stored.message_id, context.agent.id, context.model,
                           context.history_chars, content, outcome.reply, outcome.usage, stored.created_at));
  }
  return workflow::context::finish_workflow_run(connection, workflow_run_id, outcome_status(outcome.kind),
                                                outcome.reply, outcome.error);
}

/// The reply as an assistant message, whatever the outcome, the session's
/// time and what belongs to the reply, under one hold of the lock and in one
/// commit: nothing another request does (a regeneration that replaces this
/// reply, the session's deletion) falls between the reply and its usage.
/// When what belongs to it fails, the reply still goes in (the user has seen
/// it streamed) and the error is answered; the caller closes the run.
Result<StoredReply> store_reply(AppState& state, const std::string& session_id, const std::string& request_id,
                                const std::string& workflow_run_id,
                                const workflow::context::WorkflowContext& context, const std::string& content,
                                const GenerationOutcome& outcome, int64_t started_at) {
  StoredReply stored{ids::new_prefixed_id("message"), util::now_ms()};
  auto db = TRY(lock_database(state));
  const sqlite::Connection& connection = *db;
  auto transaction = TRY(sqlite::Transaction::begin(connection));
  TRY(connection.execute(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'assistant', ?3, ?4)",
      stored.message_id, session_id, outcome.reply, stored.created_at));
  TRY(connection.execute("UPDATE sessions SET updated_at = ?2 WHERE id = ?1", session_id, stored.created_at));
  Status completed = [&]() -> Status {
    auto belonging = TRY(sqlite::Savepoint::begin(connection));
    TRY(complete_reply(connection, stored, session_id, request_id, workflow_run_id, context, content, outcome,
                       started_at));
    return belonging.commit();
  }();
  TRY(transaction.commit());
  if (!completed.ok()) return completed.take_error();
  return stored;
}

/// The "preparing" step (when the run shows it) and the opened workflow run
/// with the deletion of the reply it replaces, stored in one light commit,
/// then the step emitted. The step stays when the run cannot be opened (a
/// reused request id), and so does the reply; a poisoned lock stores neither
/// but the step still reaches the page.
Result<std::string> open_workflow_run(const RequestEvents& events, const RunSpec& spec, const std::string& content,
                                      bool is_zh) {
  const std::string label(i18n::lookup(is_zh, "chat.preparing"));
  const std::string detail(i18n::lookup(is_zh, "chat.preparingDetail"));
  Result<std::string> opened = fail(kPoisonedLock);
  if (auto db = lock_database(events.state); db.ok()) {
    const sqlite::Connection& connection = *db.value();
    auto both = sqlite::Savepoint::begin(connection, sqlite::Durability::Light);
    if (spec.show_preparing) {
      run_steps::store_live_step(connection, events.request_id, events.session_id, "preparing", label, std::nullopt,
                                 detail);
    }
    {
      auto run_only = sqlite::Savepoint::begin(connection);
      opened = workflow::context::start_workflow_run(connection, events.request_id, events.session_id, spec.kind,
                                                     content);
      if (opened.ok() && spec.replaces) {
        auto deleted = connection.execute("DELETE FROM messages WHERE id = ?1 AND session_id = ?2", *spec.replaces,
                                          events.session_id);
        if (!deleted.ok()) opened = deleted.take_error();
      }
      if (opened.ok() && run_only.ok()) (void)run_only->commit();
    }
    if (both.ok()) (void)both->commit();
  } else {
    opened = db.take_error();
  }
  if (spec.show_preparing) {
    run_steps::emit_live_step(events.shell, events.request_id, events.session_id, "preparing", label, std::nullopt,
                              detail);
  }
  return opened;
}

/// A failure of a run whose session was deleted under it (its rows went
/// with it, so a store breaks a foreign key and a read finds no row) says
/// so in the interface language instead of the database's words.
Error explain_failure(AppState& state, const std::string& session_id, Error error) {
  auto db = lock_database(state);
  if (!db.ok()) return error;
  const sqlite::Connection& connection = *db.value();
  auto exists = connection.query_int("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", session_id);
  if (!exists.ok() || exists.value() != 0) return error;
  return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(connection), "chat.sessionGone")));
}

/// A run that ends with an error once its workflow run is open closes that
/// record as "failed" with the error, so no record stays "running" for a
/// request that is over.
Error close_failed_run(AppState& state, const std::string& session_id, const std::string& workflow_run_id,
                       Error error) {
  if (auto db = lock_database(state); db.ok()) {
    (void)workflow::context::finish_workflow_run(*db.value(), workflow_run_id, "failed", "", error.text);
  }
  return explain_failure(state, session_id, std::move(error));
}

/// A reply the program's end stopped keeps the text the user saw, with the
/// failed step that marks a reply incomplete, and its run is closed as
/// "failed" with the reason rather than as cancelled by the user.
void mark_cut_by_end(const RequestEvents& events, GenerationOutcome& outcome, bool is_zh) {
  const std::string reason(i18n::lookup(is_zh, "chat.replyCutByEnd"));
  events.step("error", std::string(i18n::lookup(is_zh, "chat.replyIncomplete")), std::nullopt, reason);
  outcome.kind = OutcomeKind::Failed;
  outcome.error = reason;
}

Status record_agent(AppState& state, const std::string& workflow_run_id, const std::string& agent_id) {
  auto db = TRY(lock_database(state));
  auto light = TRY(sqlite::Savepoint::begin(*db, sqlite::Durability::Light));
  TRY(workflow::context::set_workflow_run_agent(*db, workflow_run_id, agent_id));
  return light.commit();
}

}  // namespace

Result<GenerationRunResult> answer_user_message(const app::AppHandle& app, AppState& state,
                                                const std::string& session_id, const UserTurn& turn,
                                                const std::string& request_id, const GenerationOptions& options) {
  auto registration = TRY(GenerationRegistration::open(request_id));
  return run_registered(app, state, session_id, turn, registration, RunSpec{"chat", true, turn.created_at, {}},
                        options);
}

Result<GenerationRunResult> run_registered(const app::AppHandle& app, AppState& state, const std::string& session_id,
                                           const UserTurn& turn, const GenerationRegistration& registration,
                                           const RunSpec& spec, const GenerationOptions& options) {
  const std::string& request_id = registration.request_id();
  const std::string& content = turn.content;
  // A reply the page did not ask for (a channel turn, a task) is kept for a
  // page that loads while it runs, as the page's own are by their command;
  // a command's scope came first and holds those.
  const LiveReplyScope live(app.shell(), request_id, session_id,
                            options.origin == TurnOrigin::Channel ? "channel" : "task");
  const program_end::RunningReply running(registration.token());
  const RequestEvents events{app.shell(), state, request_id, session_id};
  const bool is_zh = ui_language_is_zh(state);
  auto opened = open_workflow_run(events, spec, content, is_zh);
  if (!opened.ok()) return explain_failure(state, session_id, opened.take_error());
  const std::string& run_id = opened.value();
  auto context = workflow::context::prepare_workflow_context(app.shell(), state, run_id, request_id, session_id,
                                                             turn.message_id, content, options.completion_timeouts);
  if (!context.ok()) return close_failed_run(state, session_id, run_id, context.take_error());
  if (auto recorded = record_agent(state, run_id, context->agent.id); !recorded.ok()) {
    return close_failed_run(state, session_id, run_id, recorded.take_error());
  }

  const int64_t started_at = spec.started_at.value_or(util::now_ms());
  GenerationOutcome outcome = generate_reply(events, context.value(), content, registration.token(), options);
  if (running.cut() && outcome.kind == OutcomeKind::Cancelled) mark_cut_by_end(events, outcome, is_zh);
  if (outcome.kind == OutcomeKind::Success && !outcome.usage) {
    // The estimate counts the characters of the request's history (before
    // the reply), read beside the shared connection; a failed read
    // estimates without them rather than failing a reply the user has seen.
    auto size = db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) {
      return history::measure_session(connection, session_id, turn.message_id);
    });
    if (size.ok()) context->history_chars = size->chars;
  }
  auto stored = store_reply(state, session_id, request_id, run_id, context.value(), content, outcome, started_at);
  if (!stored.ok()) return close_failed_run(state, session_id, run_id, stored.take_error());

  // The program is ending: no new model request for a summary.
  if (!running.cut()) {
    ::context::compression::spawn_post_reply_compression(app, state.db_file, state.data_dir_path, state.http_client,
                                                         session_id);
  }
  history::ChatMessage reply_message;
  reply_message.id = stored->message_id;
  reply_message.session_id = session_id;
  reply_message.role = "assistant";
  reply_message.content = outcome.reply;
  reply_message.created_at = stored->created_at;
  return GenerationRunResult{std::move(reply_message), std::move(outcome.reply), std::move(outcome.error),
                             outcome.kind, turn.message_id, spec.replaces};
}

}  // namespace chat::commands
