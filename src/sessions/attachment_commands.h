// The attachment commands that open a dialog: picking files for the
// composer (each copied into the data folder, its text extracted once and
// stored as a draft) and saving a file that came with a channel message into
// a folder of the user's choice. Both block their runtime task while the
// dialog is open and hold the shared connection's lock only around SQL.
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace attachments {

/// Opens the multi-file dialog for the session named by the trimmed
/// `session_id` and stores each picked file as a draft of it, in pick order:
/// a copy under <data dir>/message-attachments/<session>/<attachment id>/
/// with a sanitised name, and a row with its extracted text. Answers the new
/// drafts as a JSON array (empty when the dialog is cancelled or returns no
/// file). Fails before the dialog with "sessions.selectFirst" (blank id) or
/// "sessions.notFound"; after it with "sessions.tooManyFiles" (nothing is
/// stored), "sessions.fileOnly" or "sessions.fileTooLarge" for a picked path,
/// or a database or file-system text. A failure keeps the drafts stored for
/// earlier files of the same pick. Texts are in the UI language.
Result<json> select_message_attachments(AppState& state, Shell& shell, const std::string& session_id);

/// Copies the stored file of the channel attachment named by the trimmed
/// `attachment_id` into a folder the user picks, under its sanitised name
/// made unique in that folder, and answers the new file's path; null when
/// the dialog is cancelled. Fails with "sessions.fileSaveMissing" (no such
/// attachment), "sessions.channelFileMissing" (no stored file; checked before
/// the dialog opens), "sessions.invalidSaveFolder", or a database or
/// file-system text.
Result<json> save_channel_message_attachment(AppState& state, Shell& shell, const std::string& attachment_id);

}  // namespace attachments
