// Draft attachments of the composer: removing a draft and its stored copy.
// (Picking files and saving channel files are separate commands.)
#pragma once

#include <filesystem>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace attachments {

/// Deletes one stored attachment file, never a folder (the attachment's own
/// folder stays). Fails with the operating system's error text.
Status remove_stored_file(const std::filesystem::path& path);

/// Removes the draft named by the trimmed `attachment_id` and then its stored
/// file, and answers null. An id that names no row answers null too. A sent
/// attachment (one tied to a message) answers "sessions.sentAttachmentLocked"
/// in the UI language and changes nothing. The lock is taken once for the
/// read and once for the delete; the file goes only when the delete removed
/// the row (a send in between leaves both), and a failure to remove it is
/// ignored. Database errors and a poisoned lock answer their text.
Result<json> delete_message_attachment(AppState& state, const std::string& attachment_id);

}  // namespace attachments
