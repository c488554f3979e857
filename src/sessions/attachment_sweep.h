// The start-up sweep of stored attachment copies that no row refers to any
// more: left by a session or agent deleted while its files could not be
// removed, by a pick or a send cut short by a crash, or by an older version
// that never removed them.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/result.h"

struct AppState;

namespace attachments {

/// Removes every attachment folder "message-attachments/<session>/<id>"
/// whose id names no `message_attachments` row, then session folders left
/// empty. Only folders last changed before `cutoff` are touched, so a pick
/// copying its file while the sweep runs keeps it; links are removed, never
/// followed. Answers the number of attachment folders removed; a database
/// failure answers its text and removes nothing. Files that cannot be
/// removed are skipped (WARN "sessions").
Result<size_t> sweep_orphan_files(AppState& state, std::filesystem::file_time_type cutoff);

}  // namespace attachments
