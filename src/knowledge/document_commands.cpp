// Document listing, deletion, folder opening, copying out and the
// retrieval switch.
#include "knowledge/document_commands.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/archive.h"
#include "knowledge/base_record.h"
#include "knowledge/document_record.h"
#include "opener/opener.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileGone = "The stored document file no longer exists.";
constexpr const char* kFallbackCopyName = "knowledge-document";
constexpr int kMaxCopyNumber = 999;

/// Nothing at all at `path`, not even a dangling link.
bool is_free(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself; plain status would follow a dangling link, find
  // nothing and call the name free.
  return !fs::exists(fs::symlink_status(path, error));
}

/// "report.pdf" gives "report" and "pdf"; ".env", "README" and ".." have no
/// extension.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  size_t dot = name.rfind('.');
  // ".." needs its own test because its last dot sits at position 1, while ".env" is caught by
  // position 0. "notes." passes and gives "notes" with an empty extension, which is not the same
  // as none: its numbered copy becomes "notes (1).".
  if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The lock guard ends with this call, so the caller goes on to the folder dialog and the copy
// without holding the database. An unknown id fails here with the lookup's error.
Result<std::string> stored_copy_path(AppState& state, const std::string& id) {
  auto db = TRY(state.db.lock());
  return document_file_path(*db, id);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

/// Copies contents and permission bits; an existing target is an error, so
/// a taken last-resort name never loses a file.
Status copy_file_to(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::none, error);
  if (error) return oserr::error(error.value());
  fs::permissions(to, fs::status(from, error).permissions(), fs::perm_options::replace, error);
  if (error) return oserr::error(error.value());
  return {};
}

/// The folder holding `path`. Made absolute first, so a bare stored name
/// means the current folder and nothing handed on can read as an option.
std::filesystem::path containing_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  if (!absolute.has_filename()) absolute = absolute.parent_path();  // "/data/k/" names the folder k
  // "/data/k/a.pdf" gives "/data/k"; "/data/k/" lost its slash above and gives "/data".
  return absolute.parent_path();
}

}  // namespace

Result<json> list_knowledge_documents(AppState& state, const std::string& knowledge_base_id) {
  auto db = TRY(state.db.lock());
  std::string base_id = text::trim(knowledge_base_id);
  if (base_id.empty()) base_id = kDefaultBaseId;
  auto documents = TRY(list_documents(*db, base_id));
  db.release();
  return serialize_documents(documents);
}

Result<json> delete_knowledge_document(AppState& state, const std::string& id) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  // Read before the DELETE, since the path is stored in the row that goes.
  auto stored = document_file_path(*db, id);  // no path is no reason to keep the row
  int64_t deleted = TRY(db->execute("DELETE FROM knowledge_documents WHERE id = ?1", id));
  if (deleted == 0) return fail(std::string(i18n::lookup(is_zh, "knowledge.documentDeleteMissing")));
  std::vector<std::string> paths;
  if (stored.ok()) paths.push_back(stored.take_value());
  // Runs after the DELETE has removed a row, so a failed or empty one leaves the archive copy
  // alone. Without a stored path the list is empty.
  remove_archived_sources(state.data_dir_path, paths);
  db.release();
  return json(nullptr);
}

Result<json> copy_knowledge_document_source_to_directory(AppState& state, Shell& shell, const std::string& id) {
  fs::path source = TRY(stored_copy_path(state, id));
  std::error_code error;
  // Checked before the dialog opens, so nobody picks a folder for a file that cannot be copied.
  // Links are followed; a folder or a missing path is refused.
  if (!fs::is_regular_file(fs::status(source, error))) return fail(kFileGone);
  std::optional<std::string> chosen = shell.pick_folder(FileDialogRequest{});
  if (!chosen) return json(nullptr);
  fs::path folder = TRY(paths::from_dialog_entry(*chosen));
  if (!is_folder(folder)) return fail("Please choose a valid folder.");
  std::string name = source.filename().native();
  // The name comes from the stored path, not from the document's title or file_name. The fallback
  // has no extension, so its numbered form is "knowledge-document (1)".
  if (name.empty() || !text::is_valid_utf8(name)) name = kFallbackCopyName;
  fs::path target = unique_copy_target(folder, name);
  TRY(copy_file_to(source, target));
  return json(paths::display(target));
}

fs::path unique_copy_target(const fs::path& folder, const std::string& file_name) {
  fs::path direct = folder / file_name;
  if (is_free(direct)) return direct;
  auto [stem, extension] = split_name(file_name);
  // A valid name stays valid when cut at an ASCII dot, so these two lines matter for other input:
  // bad bytes before ".pdf" give "knowledge-document (1).pdf", bad bytes after the dot lose the
  // extension.
  if (!text::is_valid_utf8(stem)) stem = kFallbackCopyName;
  if (extension && !text::is_valid_utf8(*extension)) extension.reset();
  for (int n = 1; n <= kMaxCopyNumber; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (extension) candidate += "." + *extension;
    if (is_free(folder / candidate)) return folder / candidate;
  }
  return folder / (stem + " copy");
}

Result<json> open_knowledge_document_source(AppState& state, const std::string& id) {
  auto db = TRY(state.db.lock());
  std::filesystem::path path = TRY(document_file_path(*db, id));
  std::error_code error;
  auto found = std::filesystem::status(path, error);
  // Any existing entry will do here, while the copy command insists on a regular file.
  if (error || !std::filesystem::exists(found)) return fail("The stored document file no longer exists.");
  TRY(opener::reveal_folder(containing_folder(path)));
  db.release();
  return json(nullptr);
}

Result<json> set_knowledge_document_retrieval_enabled(AppState& state, const std::string& id, bool enabled) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  const int64_t now = util::now_ms();
  // The row count doubles as the existence test, so an unknown id ends before the chunks are
  // touched.
  int64_t changed = TRY(db->execute("UPDATE knowledge_documents SET updated_at = ?2 WHERE id = ?1", id, now));
  if (changed == 0) return fail(std::string(i18n::lookup(is_zh, "knowledge.documentDeleteMissing")));
  // The count is not checked: a document without chunks is a success too, though with `enabled`
  // true it still reads back as retrieval off, since the flag is derived from its chunks.
  TRY(db->execute("UPDATE knowledge_chunks SET enabled = ?2, updated_at = ?3 WHERE document_id = ?1", id, enabled,
                  now));
  KnowledgeDocument document = TRY(load_document(*db, id));
  db.release();
  return serialize_document(document);
}

}  // namespace knowledge
