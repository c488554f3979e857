// Sending a message with files: the typed text followed by one text block
// per attached draft (its name, size and extracted text) is stored as the
// user message, the drafts become attachments of that message in the same
// transaction, and the generation run answers it. The model sees each file
// only as text inside the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "chat/generation_run.h"
#include "sessions/message_record.h"

struct AppState;

namespace chat::commands {

/// "1023 B", "1.0 KB", "10 KB", "1.2 KB", "50 MB"; "chat.unknown" for no or a
/// negative size. One decimal below 10 (ties to even), none from 10 on.
std::string format_attachment_size(std::optional<int64_t> size_bytes, bool is_zh);

/// The user message: the trimmed text (when any) and one block per
/// attachment, joined by blank lines, trimmed.
std::string build_attachment_content(const std::string& trimmed_text,
                                     const std::vector<history::MessageAttachment>& attachments, bool is_zh);

/// The command body. Fails with "chat.emptyMessage" (no text and no id),
/// "chat.tooManyFiles" (more than five ids), "chat.attachmentMissing" (an id
/// that is not a draft of the session, or one given twice; nothing stored),
/// the database's text (nothing stored), or the run's error (the message
/// and its attachments stay).
Result<GenerationRunResult> send_message_with_attachments(const app::AppHandle& app, AppState& state,
                                                          const std::string& session_id, const std::string& content,
                                                          const std::vector<std::string>& attachment_ids,
                                                          const std::string& request_id,
                                                          const GenerationOptions& options = {});

}  // namespace chat::commands
