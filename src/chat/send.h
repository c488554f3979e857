// Sending a message: the user's text stored as a user message of the session
// (with the automatic title, in one transaction), then the generation run
// for it. Used by "send_message" and by scheduled tasks.
#pragma once

#include <string>

#include "app/app_handle.h"
#include "chat/generation_run.h"

struct AppState;

namespace chat::commands {

/// Stores the trimmed `content` and runs the generation, also while another
/// reply of the session is being written. Fails with "chat.emptyMessage" for
/// a blank text, the database's or the title's text (nothing stored either
/// way), or the run's error (the message stays).
Result<GenerationRunResult> send_user_message(const app::AppHandle& app, const std::string& session_id,
                                              const std::string& content, const std::string& request_id,
                                              AppState& state, const GenerationOptions& options = {});

}  // namespace chat::commands
