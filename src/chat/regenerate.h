// Regenerating a reply: the session's newest user message is answered again
// by a run of kind "regenerate" that shows no "preparing" step and links the
// tool calls made since just before its reply. The reply it replaces, the
// newest assistant message stored after that user message, is deleted for
// good first; an older reply belongs to an earlier turn and stays (a send
// that failed before its reply was stored leaves its turn without one).
#pragma once

#include <string>

#include "app/app_handle.h"
#include "chat/generation_run.h"

struct AppState;

namespace chat::commands {

/// Fails with the registry's or the database's text, "chat.regenerateMissing" when the
/// session holds no user message (nothing is deleted), or the run's error.
Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options = {});

}  // namespace chat::commands
