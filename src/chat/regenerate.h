// Regenerating a reply: the session's newest assistant message is deleted
// (for good, whatever follows) and the newest remaining user message is
// answered again by a run of kind "regenerate" that shows no "preparing"
// step and links the tool calls made since just before its reply.
#pragma once

#include <string>

#include "app/app_handle.h"
#include "chat/generation_run.h"

struct AppState;

namespace chat::commands {

/// Fails with the registry's or the database's text, "chat.regenerateMissing"
/// when no user message is left (the deletion stays), or the run's error.
Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options = {});

}  // namespace chat::commands
