// Rewriting an agent's memory document from a session's recent conversation
// (the command "auto_save_session_memories"). The interface decides when.
//
// Saves for one agent run one after another: each reads the document the
// previous one wrote, so two saves from sessions of the same agent both reach
// the document instead of the later write silently replacing the earlier.
#pragma once

#include <cstdint>
#include <string>

#include "models/provider_timeouts.h"
#include "platform/result.h"

struct AppState;

namespace memories {

/// Newest non-system messages of the session that the rewrite reads.
inline constexpr int64_t kRecentMessageLimit = 20;

/// 1 when the document was written, 0 when nothing was written (memory off
/// for the agent, no API key or model, the model request failed, or the model
/// answered an empty document). Fails with the lock's or the database's text
/// (an unknown session gives "Query returned no rows"). Takes the shared lock
/// only around its reads and its write, never while the model answers.
Result<int64_t> auto_save_memory_doc(AppState& state, const std::string& session_id,
                                     const chat::ProviderTimeouts& timeouts = chat::completion_timeouts());

}  // namespace memories
