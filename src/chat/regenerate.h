// Regenerating a reply: the session's newest user message is answered again
// by a run of kind "regenerate" that shows no "preparing" step and links the
// tool calls made since just before its reply. The turn is fixed when the
// command starts: that message and the reply it replaces, the newest
// assistant message stored after it. The reply is deleted for good as the
// run opens (by its id, so a reply another request stores meanwhile stays);
// an older reply belongs to an earlier turn and stays (a send that failed
// before its reply was stored leaves its turn without one). The prompt's
// history ends at that user message, whatever is sent meanwhile.
#pragma once

#include <string>

#include "app/app_handle.h"
#include "chat/generation_run.h"

struct AppState;

namespace chat::commands {

/// Fails with the registry's or the database's text, "chat.regenerateMissing" when the
/// session holds no user message (nothing is deleted), or the run's error
/// (a request id used before deletes nothing).
Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options = {});

}  // namespace chat::commands
