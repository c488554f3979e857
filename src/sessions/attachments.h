// Draft attachments of the composer: the limits, the stored rows and files,
// and the operations the send command uses to turn drafts into attachments
// of a message. A draft is a row of `message_attachments` whose message_id
// is NULL; linking sets it, and a linked row is never changed again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/extract_budget.h"
#include "platform/json.h"
#include "platform/result.h"
#include "sessions/message_record.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace attachments {

/// At most this many files per pick and per sent message.
inline constexpr size_t kMaxFilesPerMessage = 5;
/// Largest file accepted, in bytes (50 MiB; a file of exactly this size is).
inline constexpr uint64_t kMaxFileBytes = 52'428'800;
/// Extracted text kept per attachment, in characters.
inline constexpr size_t kMaxTextChars = 12000;
/// Time the PDF reader may spend on one picked file: the pick waits for it,
/// and the text kept is usually whole after a few pages.
inline constexpr std::chrono::milliseconds kPdfExtractTime{20000};

/// The folder under the data directory that holds the stored copies, one
/// folder per session and, inside it, one per attachment.
inline constexpr const char* kStoreFolder = "message-attachments";

/// What extraction left for the row: status "parsed", "parsed_truncated" or
/// "unsupported", the text kept and the error shown for an unsupported file.
struct ExtractedText {
  std::string status;
  std::string text_content;
  std::string error;
};

/// Turns an extraction outcome into the row's text fields: a text of more
/// than kMaxTextChars characters, or one whose reading stopped early, is cut
/// and marked (catalogue text "sessions.contentTooLong"); a failure becomes
/// "unsupported" with the "sessions.parseFailed" text, ": " and the failure.
/// Never fails.
ExtractedText extracted_text(const Result<file_extract::Extraction>& extraction, bool is_zh);

/// Stores one new draft row (message_id NULL, source "local", kind "file").
/// `attachment` carries every value but can_open; its id must be new.
/// Fails with the database's text (an unknown session fails on its key).
Status insert_draft(const sqlite::Connection& connection, const history::MessageAttachment& attachment,
                    const std::string& local_path);

/// The drafts of `session_id` named by `ids`, in the order of `ids` (an id
/// given twice is read twice: linking then refuses the second). The caller
/// holds the lock. Answers nullopt when some id names no draft of that
/// session (no row, another session's row, or one already sent); database
/// errors answer their text. Nothing is written.
Result<std::optional<std::vector<history::MessageAttachment>>> load_session_drafts(
    const sqlite::Connection& connection, const std::string& session_id, const std::vector<std::string>& ids);

/// Ties each draft named by `ids` to `message_id`, inside the caller's
/// transaction (the message and its links are written together). Answers
/// false as soon as an id changes no row (it is no longer a draft of the
/// session, or it was given twice); the caller must then roll back, since
/// earlier ids are already linked. Database errors answer their text.
Result<bool> link_drafts_to_message(const sqlite::Connection& connection, const std::string& session_id,
                                    const std::vector<std::string>& ids, const std::string& message_id);

/// Deletes one stored attachment file, never a folder (the attachment's own
/// folder stays). Fails with the operating system's error text.
Status remove_stored_file(const std::filesystem::path& path);

/// True for a name that makes exactly one folder below another: not empty,
/// not "." or "..", no "/" and no NUL. Ids from outside name folders only
/// after this check, or a crafted id could place or remove files elsewhere.
bool is_plain_folder_name(std::string_view name);

/// The folder of a session's stored copies, "<data_dir>/message-attachments/
/// <session id>"; nullopt when the id is not a plain folder name.
std::optional<std::filesystem::path> session_store_folder(const std::filesystem::path& data_dir,
                                                          std::string_view session_id);

/// Removes the stored copies of a session whose rows are gone: its whole
/// folder (a link in its place is removed, never followed). A failure is a
/// WARN line of the area "sessions"; the start-up sweep tries again.
void remove_session_files(const std::filesystem::path& data_dir, std::string_view session_id);

/// Removes one attachment's own folder, "<session folder>/<attachment id>",
/// with the copy inside; ids that are not plain folder names remove nothing.
/// Failures are logged like those of remove_session_files.
void remove_attachment_folder(const std::filesystem::path& data_dir, std::string_view session_id,
                              std::string_view attachment_id);

/// Removes the draft named by the trimmed `attachment_id` and then its stored
/// file, and answers null. An id that names no row answers null too. A sent
/// attachment (one tied to a message) answers "sessions.sentAttachmentLocked"
/// in the UI language and changes nothing. The lock is taken once for the
/// read and once for the delete; the file goes only when the delete removed
/// the row (a send in between leaves both), and a failure to remove it is
/// ignored. Database errors and a poisoned lock answer their text.
Result<json> delete_message_attachment(AppState& state, const std::string& attachment_id);

}  // namespace attachments
