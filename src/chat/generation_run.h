// The generation run: the spine of the engine. For a user message that is
// already stored, it registers the request for cancellation, shows the
// "preparing" step, opens the workflow-run record, gathers the context,
// generates the reply, stores the reply whatever the outcome, links the
// request's steps and tool-call records to it, records token usage (on
// success), closes the workflow run and starts the post-reply compression.
// The send commands then answer with the session's whole message list
// (history::answer_session_messages), which is read beside the shared
// connection, never under its lock; tasks and channels need only the reply.
//
//   registered -> preparing shown -> workflow run open -> context gathered
//   -> agent recorded -> reply generated -> reply stored and linked
//   -> usage stored, run closed -> compression started -> answered
//
// A failure before the reply is stored ends the run with an error text and
// closes the workflow run as "failed"; a model failure never does: it is
// stored as the reply. The reply and the session's time are committed first,
// so a later failure never takes back what the user has already seen
// streamed; its links, its usage and the closed run follow together, and if
// they fail the run is closed as "failed" with the error and the reply stays.
// The reply's commit is the one that waits for the disk (synchronous FULL):
// it also syncs the caller's user message, committed without that wait so
// that the request leaves sooner (chat/send.cpp).
//
// Several runs of one session may be under way at once (the page keeps its
// own one-reply rule; channel turns keep their order in the channel queue).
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
};

/// How a run differs between a new message and a regeneration.
struct RunSpec {
  std::string kind = "chat";  // of the workflow-run record
  bool show_preparing = true;
  /// Lower bound of the window in which tool-call records are linked to the
  /// reply; none takes the time just before the reply is generated.
  std::optional<int64_t> started_at;
};

/// The run for a user message the caller has stored (`content` as stored,
/// trimmed), starting at `started_at` (the message's created_at). Fails with
/// the registry's text, the poisoned-lock text, the database's text, or the
/// context's text.
Result<GenerationRunResult> run_generation(const app::AppHandle& app, const std::string& session_id,
                                           const std::string& content, const std::string& request_id,
                                           AppState& state, int64_t started_at,
                                           const GenerationOptions& options = {});

/// The run's steps after registration, for a request registered by the
/// caller (regeneration registers before it deletes the old reply).
Result<GenerationRunResult> run_registered(const app::AppHandle& app, AppState& state, const std::string& session_id,
                                           const std::string& content, const GenerationRegistration& registration,
                                           const RunSpec& spec, const GenerationOptions& options);

}  // namespace chat::commands
