// Draft attachment rows and files: extraction outcome, insert, lookup and
// linking for the send command, and removal of a draft.
#include "sessions/attachments.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/history.h"

namespace attachments {

namespace {

// Keeps draft attachments as database rows with files beside them, from insertion through linking
// to a message or removal. A draft is a row whose message_id is NULL, and the statements that
// load, link or delete one repeat that condition, so a sent attachment drops out of reach. Sending
// loads the drafts, then links them on the caller's connection. Folder removal goes through
// is_plain_folder_name before an id becomes part of a path.
constexpr const char* kSelectDraft =
    "SELECT id, message_id, session_id, source, kind, file_name, mime_type, size_bytes, text_content, status, "
    "error, created_at, local_path FROM message_attachments WHERE id = ?1 AND session_id = ?2 AND message_id IS NULL";

// message_id is empty for a draft and set once the attachment belongs to a message.
struct StoredAttachment {
  std::string local_path;
  std::optional<std::string> message_id;
};

// Failure is only logged, so callers cannot tell. A folder that does not exist is no error for
// remove_all and logs nothing.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) {
    logs::warn("chat",
               "failed to remove attachment files " + paths::display(folder) + ": " + oserr::text(error.value()));
  }
}

}  // namespace

ExtractedText extracted_text(const Result<file_extract::Extraction>& extraction, bool is_zh) {
  if (!extraction.ok()) {
    return {"unsupported", "",
            std::string(i18n::lookup(is_zh, "sessions.parseFailed")) + ": " + extraction.error()};
  }
  const std::string& whole = extraction->text;
  // A text of 12,000 characters is kept whole and one of 12,001 is cut. A reading that stopped
  // early is marked as cut even when short, since the rest of the file is unknown.
  if (!extraction->stopped_early && text::char_count(whole) <= kMaxTextChars) return {"parsed", whole, ""};
  std::string cut = text::take_chars(whole, kMaxTextChars);
  // The marker is added on top of the limit, so a cut text is stored slightly longer than
  // kMaxTextChars.
  cut += "\n\n[";
  cut += i18n::lookup(is_zh, "sessions.contentTooLong");
  cut += "]";
  return {"parsed_truncated", std::move(cut), ""};
}

Status insert_draft(const sqlite::Connection& connection, const history::MessageAttachment& attachment,
                    const std::string& local_path) {
  // message_id, source and kind are fixed in the SQL, so whatever `attachment` holds for them is
  // ignored.
  TRY(connection.execute(
      "INSERT INTO message_attachments (id, message_id, session_id, source, kind, file_name, mime_type, size_bytes, "
      "local_path, text_content, status, error, created_at) "
      "VALUES (?1, NULL, ?2, 'local', 'file', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      attachment.id, attachment.session_id, attachment.file_name, attachment.mime_type, attachment.size_bytes,
      local_path, attachment.text_content, attachment.status, attachment.error, attachment.created_at));
  return {};
}

Result<std::optional<std::vector<history::MessageAttachment>>> load_session_drafts(
    const sqlite::Connection& connection, const std::string& session_id, const std::vector<std::string>& ids) {
  using Drafts = std::vector<history::MessageAttachment>;
  Drafts drafts;
  drafts.reserve(ids.size());
  for (const auto& id : ids) {
    // There are three outcomes to separate: TRY passes on a failed query, an empty `row` means no
    // such draft, and the row's own result can still carry a mapping error.
    auto row = TRY(connection.query_optional(kSelectDraft, history::map_message_attachment, id, session_id));
    if (!row) return std::optional<Drafts>{};
    drafts.push_back(TRY(std::move(*row)));
  }
  return std::optional<Drafts>(std::move(drafts));
}

Result<bool> link_drafts_to_message(const sqlite::Connection& connection, const std::string& session_id,
                                    const std::vector<std::string>& ids, const std::string& message_id) {
  for (const auto& id : ids) {
    // The condition makes each link happen once: for the ids a, a the first update changes one row
    // and the second none, which answers false.
    int64_t changed = TRY(connection.execute(
        "UPDATE message_attachments SET message_id = ?2 WHERE id = ?1 AND session_id = ?3 AND message_id IS NULL", id,
        message_id, session_id));
    if (changed == 0) return false;
  }
  return true;
}

Status remove_stored_file(const std::filesystem::path& path) {
  // unlink, not remove(): a stored path that names a folder must not take
  // the folder with it.
  if (::unlink(path.c_str()) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

bool is_plain_folder_name(std::string_view name) {
  // An empty name would stand for the parent folder itself, so removing it would take every
  // sibling along. A NUL would cut the path short when it reaches the system as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> session_store_folder(const std::filesystem::path& data_dir,
                                                          std::string_view session_id) {
  if (!is_plain_folder_name(session_id)) return std::nullopt;
  return data_dir / kStoreFolder / std::string(session_id);
}

void remove_session_files(const std::filesystem::path& data_dir, std::string_view session_id) {
  auto folder = session_store_folder(data_dir, session_id);
  if (folder) remove_folder(*folder);
}

void remove_attachment_folder(const std::filesystem::path& data_dir, std::string_view session_id,
                              std::string_view attachment_id) {
  auto folder = session_store_folder(data_dir, session_id);
  // Both ids are checked, since an empty attachment id would otherwise remove the whole session
  // folder.
  if (!folder || !is_plain_folder_name(attachment_id)) return;
  remove_folder(*folder / std::string(attachment_id));
}

Result<json> delete_message_attachment(AppState& state, const std::string& attachment_id) {
  const std::string id = text::trim(attachment_id);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  auto found = TRY(db->query_optional(
      "SELECT local_path, message_id FROM message_attachments WHERE id = ?1",
      [](const sqlite::Statement& row) {
        return StoredAttachment{row.column_text(0), row.column_optional_text(1)};
      },
      id));
  db.release();
  if (!found) return json(nullptr);
  // Decided from the first read so the user gets a clear message; the delete below checks again.
  if (found->message_id) return fail(std::string(i18n::lookup(is_zh, "sessions.sentAttachmentLocked")));

  auto again = TRY(state.db.lock());
  // A send may have linked the draft since the lock was released. The delete then changes no row,
  // and the file stays for the message.
  int64_t deleted = TRY(again->execute("DELETE FROM message_attachments WHERE id = ?1 AND message_id IS NULL", id));
  again.release();
  // The row goes first, so a failure in between leaves a stray file rather than a row pointing at
  // nothing.
  if (deleted > 0 && !text::is_blank(found->local_path)) {
    (void)remove_stored_file(found->local_path);
  }
  return json(nullptr);
}

}  // namespace attachments
