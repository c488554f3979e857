// The compression routine: pre-check, slot, summary run, events.
#include "context/compression.h"

#include <set>

#include "app/agent_capabilities.h"
#include "app/app_state.h"
#include "context/events.h"
#include "context/summary_request.h"
#include "context/window.h"
#include "db/database.h"
#include "db/read_connections.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "models/agent_record.h"
#include "models/model_settings.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace context::compression {

namespace {

constexpr const char* kArea = "context";

/// The sessions whose run is in progress, process-wide.
PoisonableMutex<std::set<std::string>>& compressing_sessions() {
  // A function-local static is built on first use, and that initialisation is thread-safe. Being
  // process-wide matters: a post-reply run builds its own AppState, so a set kept there would not
  // see runs started from the shared one.
  static PoisonableMutex<std::set<std::string>> sessions;
  return sessions;
}

std::string_view reason_key(CompressionReason reason) {
  switch (reason) {
    case CompressionReason::BeforeReply:
      return "context.plan.beforeReply";
    case CompressionReason::AfterReply:
      return "context.plan.afterReply";
    case CompressionReason::MessageCount:
      return "context.plan.messageCount";
  }
  return "";
}

/// The band the estimate falls in for this moment; none below it.
std::optional<CompressionReason> choose_reason(int64_t percent, int64_t dialogue_count, bool post_reply) {
  // Bands are tested from the highest down. This one applies after a reply too, so a post-reply
  // plan can carry the BeforeReply reason. The lower band and the message count are considered
  // only after a reply, so a pending reply is not held up by them.
  if (percent >= kBeforeReplyPercent) return CompressionReason::BeforeReply;
  if (!post_reply) return std::nullopt;
  if (percent >= kAfterReplyPercent) return CompressionReason::AfterReply;
  if (dialogue_count >= kMessageCountFallback) return CompressionReason::MessageCount;
  return std::nullopt;
}

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

/// What the summary run reads before it asks the model.
struct RunInput {
  // Empty when the session has not been summarised yet. That decides whether a run with nothing to
  // do returns the old summary or an error.
  std::optional<SessionContextSummary> prior;
  std::vector<ChatMessage> messages;
  ModelSettings settings;
  bool zh = false;
};

// Reads everything under one hold of the database lock and releases it on return, so the slow
// model request that follows does not block other users of the connection. The prior summary has
// to be loaded first, because its covered point is an argument of the message query.
Result<RunInput> load_run_input(AppState& state, const std::string& session_id) {
  auto db = TRY(state.db.lock());
  RunInput input;
  input.prior = TRY(summary::load_session_summary(*db, session_id));
  input.messages = TRY(load_summary_candidates(*db, session_id, covered_point(input.prior)));
  input.settings = settings::load_active_model_settings(*db);
  input.zh = i18n::ui_language_is_zh(*db);
  return input;
}

/// Merges the pending messages into the summary and stores it. The checks
/// are repeated because the messages may have changed since the pre-check.
Result<SessionContextSummary> summary_run(AppState& state, const std::string& session_id,
                                          const chat::ProviderTimeouts& timeouts) {
  RunInput input = TRY(load_run_input(state, session_id));
  // With nothing to merge, an existing summary is still a valid result and is returned unchanged;
  // the caller then reports the run as completed.
  if (input.messages.empty()) {
    if (input.prior) return *input.prior;
    return catalogue_error(input.zh, "context.compress.noMessages");
  }
  size_t older = count_messages_before_recent_window(input.messages);
  auto pending = select_pending_messages(input.messages, older, covered_point(input.prior));
  // Besides skipping small runs, this guards the pending.back() calls below, which need at least
  // one message; kMinPendingMessages must therefore stay at 1 or more.
  if (static_cast<int64_t>(pending.size()) < kMinPendingMessages) {
    if (input.prior) return *input.prior;
    return catalogue_error(input.zh, "context.compress.notNeeded");
  }
  if (text::is_blank(input.settings.apiKey) || text::is_blank(input.settings.model)) {
    return catalogue_error(input.zh, "context.compress.modelRequired");
  }
  if (!state.http_client) return fail("HTTP client is not available");

  // The prior summary is sent along with the new transcript, because the answer replaces the
  // stored summary and has to carry the older content forward.
  json body = build_summary_body(input.settings, input.zh, input.prior ? input.prior->summary : "",
                                 build_transcript(input.zh, pending));
  std::string text = TRY(request_summary(*state.http_client, input.settings, body, input.zh, timeouts));
  // Returning before the save keeps the earlier summary in place when the model answers with
  // nothing.
  if (text.empty()) return catalogue_error(input.zh, "context.compress.emptySummary");

  SessionContextSummary next;
  next.session_id = session_id;
  next.summary = std::move(text);
  // The covered point moves to the last pending message, which relies on the selection being in
  // dialogue order. Messages in the recent window stay uncovered and are left for a later run.
  next.covered_until_message_id = pending.back().id;
  next.covered_until_created_at = pending.back().created_at;
  // A running total over all merges: a prior count of 30 and 12 pending messages give 42.
  next.source_message_count =
      (input.prior ? input.prior->source_message_count : 0) + static_cast<int64_t>(pending.size());
  next.updated_at = util::now_ms();
  // The lock is taken again only now that the request is over. If locking or saving fails, the new
  // text is lost and the error goes to the caller.
  auto db = TRY(state.db.lock());
  TRY(summary::save_session_summary(*db, next));
  return next;
}

std::string completed_detail(bool is_zh, const SessionContextSummary& summary) {
  std::string out =
      i18n::format_with_int(is_zh, "context.compress.completed", "count", summary.source_message_count);
  return i18n::replace_placeholder(out, "{chars}", std::to_string(text::char_count(summary.summary)));
}

}  // namespace

// insert reports whether the id was new, so testing and claiming are one step under the mutex and
// two threads cannot both get the slot. A failed lock counts as busy. The mutex is held only for
// the insertion; the id in the set marks the run as active.
std::optional<CompressionSlot> CompressionSlot::acquire(const std::string& session_id) {
  auto sessions = compressing_sessions().lock();
  if (!sessions.ok()) return std::nullopt;
  if (!sessions.value()->insert(session_id).second) return std::nullopt;
  return CompressionSlot(session_id);
}

CompressionSlot::~CompressionSlot() {
  if (session_id_) release_session_slot(*session_id_);
}

// Erasing an id that is not in the set does nothing, so a repeated release is harmless unless
// another run has claimed the same session in between, whose slot it would free.
void release_session_slot(const std::string& session_id) {
  auto sessions = compressing_sessions().lock();
  if (sessions.ok()) sessions.value()->erase(session_id);
}

std::string format_plan_detail(const CompressionPlan& plan) {
  std::string out = i18n::format_with_text(plan.zh, "context.plan.detail", "reason",
                                           i18n::lookup(plan.zh, reason_key(plan.reason)));
  out = i18n::replace_placeholder(out, "{count}", std::to_string(plan.count));
  return i18n::replace_placeholder(out, "{chars}", std::to_string(plan.chars));
}

// Decides without changing anything: the agent's capability, then the cheap estimate before a
// reply, then the full counts. An empty plan means that no run is due, while an error means that a
// read failed.
Result<std::optional<CompressionPlan>> plan_compression(const sqlite::Connection& connection,
                                                        const std::string& session_id, bool post_reply) {
  const std::optional<CompressionPlan> kSkip;
  auto agent = TRY(models::agent::load_session_agent(connection, session_id));
  if (!models::agent::parse_capabilities(agent.capabilities_json).contextCompression) return kSkip;
  const bool zh = i18n::ui_language_is_zh(connection);
  auto prior = TRY(summary::load_session_summary(connection, session_id));
  // Before a reply only a prompt near its limit calls for a run, and the
  // estimate reads the newest messages alone: the counts that walk the
  // whole dialogue wait until the estimate asks for them.
  if (!post_reply &&
      percent_of_trigger(TRY(estimate_newest_chars(connection, session_id, prior))) < kBeforeReplyPercent) {
    return kSkip;
  }
  const WindowFigures figures = TRY(measure_window(connection, session_id, prior));
  // These checks drop dialogues that are too short, that fit wholly in the recent window, or that
  // have too few uncovered messages to be worth a model request.
  if (figures.total < kMinDialogueMessages) return kSkip;
  if (figures.total == figures.recent) return kSkip;  // nothing older than the window
  if (figures.pending < kMinPendingMessages) return kSkip;

  // Decided again from the measured figures, even before a reply, so passing the cheap estimate
  // above does not by itself lead to a run.
  auto reason = choose_reason(percent_of_trigger(figures.estimated_chars), figures.total, post_reply);
  if (!reason) return kSkip;
  return std::optional<CompressionPlan>(CompressionPlan{figures.pending, figures.estimated_chars, *reason, zh});
}

// Plans, claims the session, then runs. A skipped plan, a busy session and a failed run all give
// an empty optional, so the caller cannot tell them apart from the result; only a failure while
// planning is returned as an error.
Result<std::optional<SessionContextSummary>> compress_session_context(AppState& state, Shell& shell,
                                                                      const std::string& session_id, bool post_reply,
                                                                      const chat::ProviderTimeouts& timeouts) {
  // The plan counts the whole dialogue: read beside the shared connection.
  std::optional<CompressionPlan> plan = TRY(db::read_beside(
      state.db_file, state.db,
      [&](const sqlite::Connection& connection) { return plan_compression(connection, session_id, post_reply); }));
  if (!plan) return std::optional<SessionContextSummary>{};
  // Held in a local until the function returns, so the final event is sent before another run for
  // this session can start. The plan was made before the claim, which is why summary_run loads and
  // checks the messages again.
  auto slot = CompressionSlot::acquire(session_id);
  if (!slot) return std::optional<SessionContextSummary>{};

  // Sent only once the slot is held. Each normal path after this point sends either "failed" or
  // "completed", so a started run is not left open on the page.
  events::emit_context_compression(shell, session_id, "started", std::nullopt, format_plan_detail(*plan));
  auto result = summary_run(state, session_id, timeouts);
  if (!result.ok()) {
    logs::error(kArea, "auto compress failed: " + result.error());
    events::emit_context_compression(shell, session_id, "failed", std::nullopt, result.error());
    return std::optional<SessionContextSummary>{};
  }
  // The event reads the summary before take_value hands it over in the return; reversing the two
  // would report a moved-from value.
  events::emit_context_compression(shell, session_id, "completed", result.value(),
                                   completed_detail(plan->zh, result.value()));
  return std::optional<SessionContextSummary>(result.take_value());
}

// Runs on its own connection and a private AppState, so the work after a reply does not hold the
// shared state's database lock.
void run_post_reply_compression(Shell& shell, const std::filesystem::path& db_file,
                                const std::filesystem::path& data_dir, std::shared_ptr<http::Client> client,
                                const std::string& session_id, const chat::ProviderTimeouts& timeouts) {
  // The shared connection prepared the file at start-up; a schema pass here
  // would only repeat it (and log its boot lines) after every reply.
  auto connection = db::open_plain_connection(db_file);
  // No "started" event has been sent yet, so a log line is enough and the page has nothing to
  // close.
  if (!connection.ok()) {
    logs::error(kArea, "post-reply compression db open failed: " + connection.error());
    return;
  }
  AppState local;
  *local.db.lock().value() = connection.take_value();
  // Needed as well as the open connection, because compress_session_context passes the path to
  // read_beside for planning.
  local.db_file = db_file;
  local.db_path = paths::display(db_file);
  local.data_dir_path = data_dir;
  local.data_dir = paths::display(data_dir);
  // May be null; summary_run then fails with its HTTP client error, which is logged and sent as a
  // "failed" event.
  local.http_client = std::move(client);
  (void)compress_session_context(local, shell, session_id, true, timeouts);
}

void spawn_post_reply_compression(app::AppHandle app, std::filesystem::path db_file, std::filesystem::path data_dir,
                                  std::shared_ptr<http::Client> client, std::string session_id) {
  // The closure owns everything it uses, so it does not depend on the caller's variables still
  // existing when it runs. Keeping the app handle inside it also keeps the handle alive while its
  // shell is in use. `mutable` is needed to move the client out of the capture, and the timeouts
  // are left to the default argument.
  runtime::spawn([app = std::move(app), db_file = std::move(db_file), data_dir = std::move(data_dir),
                  client = std::move(client), session_id = std::move(session_id)]() mutable {
    run_post_reply_compression(app.shell(), db_file, data_dir, std::move(client), session_id);
  });
}

}  // namespace context::compression
