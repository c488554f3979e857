// The generation run: the spine of the engine. For a user message that is
// already stored, it registers the request for cancellation, shows the
// "preparing" step, opens the workflow-run record, gathers the context,
// generates the reply, stores the reply whatever the outcome, links the
// request's steps and tool-call records to it, records token usage (on
// success), closes the workflow run and starts the post-reply compression.
// The send commands then answer with what the run changed in the
// conversation (history::answer_turn), read beside the shared connection,
// never under its lock; tasks and channels need only the reply.
//
//   registered -> preparing shown -> workflow run open -> context gathered
//   -> agent recorded -> reply generated -> reply stored and linked
//   -> usage stored, run closed -> compression started -> answered
//
// A failure before the reply is stored ends the run with an error text and
// closes the workflow run as "failed"; a model failure never does: it is
// stored as the reply. The reply and what belongs to it (the links of its
// steps and tool calls, its usage, the closed run) are written under one
// hold of the shared lock, in one commit, so no other request (a
// regeneration replacing the reply, the session's deletion) comes between a
// reply and its usage. What belongs to it is written in a savepoint of its
// own: when that fails, the reply the user has already seen streamed stays
// and the run is closed as "failed" with the error. That commit waits for the
// disk (synchronous FULL).
//
// A run answers one stored user message, and its prompt's history ends
// there: several runs of one session may be under way at once (the page
// keeps its own one-reply rule; channel turns keep their order in the channel
// queue; a scheduled task may aim at a conversation the user is chatting
// in), and each answers its own question, whatever the others stored
// meanwhile. A run whose session was deleted under it answers
// "chat.sessionGone" rather than the database's words. A run that the
// program's end cuts short stores what it has, marked incomplete
// (chat/program_end.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/generation_registry.h"
#include "chat/generation_options.h"
#include "chat/reply.h"
#include "platform/result.h"
#include "sessions/message_record.h"

struct AppState;

namespace chat::commands {

/// What the engine's entry points answer.
struct GenerationRunResult {
  /// The stored reply as a message of the session (id, role, content and
  /// time; no extras).
  history::ChatMessage reply_message;
  std::string reply;
  std::optional<std::string> error;
  OutcomeKind kind = OutcomeKind::Success;
  /// The user message the run answered.
  std::string question_id;
  /// The reply a regeneration replaced.
  std::optional<std::string> replaced;
};

/// The stored user message a run answers.
struct UserTurn {
  std::string message_id;
  std::string content;  // as stored
  int64_t created_at = 0;
};

/// How a run differs between a new message and a regeneration.
struct RunSpec {
  std::string kind = "chat";  // of the workflow-run record
  bool show_preparing = true;
  /// Lower bound of the window in which tool-call records are linked to the
  /// reply; none takes the time just before the reply is generated.
  std::optional<int64_t> started_at;
  /// The reply this run replaces, deleted in the commit that opens the
  /// workflow run: a run that cannot open (a request id used before) leaves
  /// it, and a reply stored meanwhile by another run is never taken instead.
  std::optional<std::string> replaces;
};

/// The run for a user message the caller has just stored, starting at its
/// created_at. Fails with the registry's text, the poisoned-lock text, the
/// database's text, the context's text, or "chat.sessionGone" when the
/// session was deleted during the run.
Result<GenerationRunResult> answer_user_message(const app::AppHandle& app, AppState& state,
                                                const std::string& session_id, const UserTurn& turn,
                                                const std::string& request_id, const GenerationOptions& options = {});

/// The run's steps after registration, for a request registered by the
/// caller (regeneration registers before it reads the turn it answers).
Result<GenerationRunResult> run_registered(const app::AppHandle& app, AppState& state, const std::string& session_id,
                                           const UserTurn& turn, const GenerationRegistration& registration,
                                           const RunSpec& spec, const GenerationOptions& options);

}  // namespace chat::commands
