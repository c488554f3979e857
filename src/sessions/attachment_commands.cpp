// Picking composer attachments and saving channel attachments.
#include "sessions/attachment_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/file_extract.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/attachment_names.h"
#include "sessions/attachments.h"
#include "sessions/message_record.h"

namespace attachments {

namespace {

namespace fs = std::filesystem;

// Copies picked local files into a session's drafts, and copies a channel attachment out to a
// folder the user chooses. A pick reads the UI language and checks the session and file count,
// then sends each path through store_picked_file, which copies the file, extracts its text and
// inserts the row, in that order. A failing file cleans up its own folder, and undo_pick takes
// back the files stored before it. The database lock is held only for short stretches and is given
// up before a dialog opens.
constexpr const char* kPickedFallbackName = "file";
constexpr const char* kChannelFallbackName = "channel-file";

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// The lock ends when this returns, so the caller can go on to a dialog without holding it.
Result<bool> read_language(AppState& state) {
  auto db = TRY(state.db.lock());
  return i18n::ui_language_is_zh(*db);
}

Result<bool> session_exists(AppState& state, const std::string& session_id) {
  auto db = TRY(state.db.lock());
  return TRY(db->query_int("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", session_id)) != 0;
}

/// stat() follows links: a link to a regular file counts as that file.
std::optional<struct stat> regular_file_status(const fs::path& path) {
  struct stat info {};
  // A failed stat and a folder, pipe or device all answer nullopt, so callers give one message for
  // both cases.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

bool is_existing_folder(const fs::path& path) {
  struct stat info {};
  // Links are followed here too, so a link to a folder is accepted as a place to save.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// The picked file's own name when it has a usable one, sanitised.
std::string stored_name_of(const fs::path& picked) {
  std::string name = picked.filename().string();
  // filename() is empty for a path that ends in "/"; such a path is stored as "file".
  bool usable = !name.empty() && name != "." && name != ".." && text::is_valid_utf8(name);
  return sanitize_file_name(usable ? name : kPickedFallbackName, kPickedFallbackName);
}

Status copy_into(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // An existing target is replaced instead of failing the copy, which matters once
  // unique_file_path has run out of numbered names.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return oserr::error(error.value());
  return {};
}

/// Copies one picked file into its own folder, extracts its text and stores
/// the draft row. `session_id` is trimmed and known to exist.
Result<history::MessageAttachment> store_picked_file(AppState& state, const std::string& session_id,
                                                     const fs::path& picked, bool is_zh) {
  auto status = regular_file_status(picked);
  if (!status) return catalogue_error(is_zh, "sessions.fileOnly");
  const auto size = static_cast<uint64_t>(status->st_size);
  // A file of exactly 52,428,800 bytes passes and one byte more is refused, before anything is
  // written to disk.
  if (size > kMaxFileBytes) {
    return fail(i18n::format_with_text(is_zh, "sessions.fileTooLarge", "path", paths::display(picked)));
  }

  history::MessageAttachment attachment;
  attachment.id = ids::new_prefixed_id("attachment");
  attachment.session_id = session_id;
  attachment.source = "local";
  attachment.kind = "file";
  attachment.size_bytes = static_cast<int64_t>(size);

  // The session id becomes a path component, so the caller must have checked it with
  // is_plain_folder_name. The fresh attachment id gives each file its own folder, so two picked
  // files both called "notes.txt" do not collide.
  const fs::path folder = state.data_dir_path / kStoreFolder / session_id / attachment.id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return oserr::error(error.value());
  // Until its row is stored, the copy belongs to nobody: a failure from here
  // on takes the folder with it.
  bool kept = false;
  // Holds references, so the destructor sees the final value of `kept` on each way out, including
  // the early returns made by TRY.
  struct FolderGuard {
    const fs::path& folder;
    const bool& kept;
    ~FolderGuard() {
      std::error_code ignored;
      if (!kept) fs::remove_all(folder, ignored);
    }
  } guard{folder, kept};
  const fs::path stored = unique_file_path(folder, stored_name_of(picked));
  TRY(copy_into(picked, stored));

  // One character past what is kept tells a cut text from a whole one.
  file_extract::ExtractBudget budget;
  budget.max_chars = kMaxTextChars + 1;
  budget.pdf_time = kPdfExtractTime;
  // Reads the stored copy, so the text matches the bytes kept even if the original changes
  // afterwards. A failed extraction does not end the pick: the row is stored with the status
  // "unsupported".
  ExtractedText extracted = extracted_text(file_extract::extract_file_text_within(stored, is_zh, budget), is_zh);
  attachment.file_name = stored.filename().string();
  attachment.mime_type = guess_mime_type(attachment.file_name);
  attachment.text_content = std::move(extracted.text_content);
  attachment.status = std::move(extracted.status);
  attachment.error = std::move(extracted.error);
  attachment.created_at = util::now_ms();
  attachment.can_open = true;

  // Taken only now, so copying and slow PDF reading do not hold up other users of the connection.
  // Being declared after the guard, the lock is released before the guard deletes the folder of a
  // failed insert.
  auto db = TRY(state.db.lock());
  TRY(insert_draft(*db, attachment, stored.string()));
  // Must stay after the insert: set any earlier, a database failure would leave a folder without a
  // row.
  kept = true;
  return attachment;
}

/// Takes back the drafts a failed pick stored before its failure: the page
/// receives only the error, so nothing could ever show or remove them.
void undo_pick(AppState& state, const std::string& session_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> removed;
  {
    auto db = state.db.lock();
    if (!db.ok()) return;
    for (const auto& id : ids) {
      // The message_id condition spares a draft that was sent in the meantime. Only ids whose row
      // really went are collected, so a surviving row keeps its file.
      auto deleted = (*db)->execute("DELETE FROM message_attachments WHERE id = ?1 AND message_id IS NULL", id);
      if (deleted.ok() && *deleted > 0) removed.push_back(id);
    }
  }
  // Runs after the block above has released the lock, so slow disk work does not hold it.
  for (const auto& id : removed) remove_attachment_folder(state.data_dir_path, session_id, id);
}

// Owns its strings, so the row's values stay usable after the lock is released.
struct ChannelFile {
  std::string file_name;
  std::string local_path;
};

}  // namespace

Result<json> select_message_attachments(AppState& state, Shell& shell, const std::string& session_id) {
  const bool is_zh = TRY(read_language(state));
  const std::string session = text::trim(session_id);
  if (session.empty()) return catalogue_error(is_zh, "sessions.selectFirst");
  if (!TRY(session_exists(state, session))) return catalogue_error(is_zh, "sessions.notFound");
  // The id is about to name a folder, so existing in the database is not enough: one containing
  // "/" would lead to another place.
  if (!is_plain_folder_name(session)) return fail("Session id cannot name an attachment folder.");

  FileDialogRequest request;
  request.multiple = true;
  std::vector<fs::path> picked;
  for (const std::string& entry : shell.pick_files(request)) picked.push_back(TRY(paths::from_dialog_entry(entry)));
  // Checked before the first copy, so there is nothing to undo: five files pass, six store none.
  if (picked.size() > kMaxFilesPerMessage) return catalogue_error(is_zh, "sessions.tooManyFiles");

  json stored = json::array();
  std::vector<std::string> stored_ids;
  for (const auto& path : picked) {
    auto one = store_picked_file(state, session, path, is_zh);
    if (!one.ok()) {
      // The failing file is not in stored_ids, because its own guard has already removed its
      // folder.
      undo_pick(state, session, stored_ids);
      return fail(one.error());
    }
    stored_ids.push_back(one->id);
    stored.push_back(history::attachment_to_json(*one));
  }
  return stored;
}

Result<json> save_channel_message_attachment(AppState& state, Shell& shell, const std::string& attachment_id) {
  const std::string id = text::trim(attachment_id);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  auto found = TRY(db->query_optional(
      "SELECT file_name, local_path FROM channel_message_attachments WHERE id = ?1",
      [](const sqlite::Statement& row) { return ChannelFile{row.column_text(0), row.column_text(1)}; }, id));
  // The folder dialog can stay open for as long as the user likes, so the lock must not be held
  // past this point.
  db.release();
  if (!found) return catalogue_error(is_zh, "sessions.fileSaveMissing");

  const fs::path source(text::trim(found->local_path));
  if (source.empty() || !regular_file_status(source)) return catalogue_error(is_zh, "sessions.channelFileMissing");

  auto chosen = shell.pick_folder(FileDialogRequest{});
  if (!chosen) return json(nullptr);
  const fs::path folder = TRY(paths::from_dialog_entry(*chosen));
  if (!is_existing_folder(folder)) return catalogue_error(is_zh, "sessions.invalidSaveFolder");

  // With "report.pdf" already in the folder, the copy becomes "report (1).pdf" and the existing
  // file stays as it is.
  const fs::path destination =
      unique_file_path(folder, sanitize_file_name(found->file_name, kChannelFallbackName));
  TRY(copy_into(source, destination));
  return json(paths::display(destination));
}

}  // namespace attachments
