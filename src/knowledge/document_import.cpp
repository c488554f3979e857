// The document import and its command.
#include "knowledge/document_import.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/archive.h"
#include "knowledge/base_record.h"
#include "knowledge/chunker.h"
#include "knowledge/dirs.h"
#include "knowledge/file_extract.h"
#include "knowledge/import_writer.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

std::string too_large(const import_doc::ImportRequest& request) {
  // The path goes in last, so a "{limit}" in a file name stays as it is.
  std::string message =
      i18n::replace_placeholder(i18n::lookup(request.is_zh, "knowledge.fileTooLarge"), "{limit}",
                                std::to_string(import_doc::kMaxImportFileBytes / (1024 * 1024)) + " MB");
  return i18n::replace_placeholder(message, "{path}", paths::display(request.file));
}

/// The stored name of the bound that stopped a reading.
std::string cut_reason(file_extract::ExtractStop stop) {
  switch (stop) {
    case file_extract::ExtractStop::Pages:
      return "pages";
    case file_extract::ExtractStop::Chars:
      return "characters";
    case file_extract::ExtractStop::Time:
      return "time";
    case file_extract::ExtractStop::Memory:
      return "memory";
    case file_extract::ExtractStop::End:
      break;
  }
  return {};
}

/// What the import derives from the chosen path.
struct Derived {
  std::string title;
  std::string file_name;
  std::string file_type;
};

/// The final name without its last extension; a leading dot is no
/// extension ("archive.tar.gz" gives "archive.tar", ".env" stays).
std::optional<std::string> file_stem(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

Derived derive(const import_doc::ImportRequest& request) {
  Derived out;
  auto stem = file_stem(request.file);
  out.title = text::trim(stem ? *stem : catalogue(request.is_zh, "knowledge.untitledDocument"));
  std::string name = request.file.filename().native();
  out.file_name = text::is_valid_utf8(name) ? name : std::string();
  out.file_type = file_extract::extension_of(request.file);
  return out;
}

/// Creates the document's own archive folder and copies the file into it.
Result<fs::path> archive_copy(const import_doc::ImportRequest& request, const Derived& derived,
                              const std::string& document_id) {
  fs::path root = TRY(ensure_knowledge_dirs(request.data_dir));
  fs::path folder = root / "sources" / import_doc::slug(request.knowledge_base_id) / import_doc::slug(document_id);
  TRY(dirs::create_dir_all(folder));
  fs::path target = folder / import_doc::safe_file_name_of(derived.file_name, document_id);
  std::error_code error;
  fs::copy_file(request.file, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    return fail(catalogue(request.is_zh, "knowledge.archiveSourceFailed") + ": " + oserr::text(error.value()));
  }
  return target;
}

/// Runs the open-file dialog on a worker of its own; a dialog that throws
/// is reported as a failed picker rather than a failed command.
Result<std::vector<std::string>> pick_one_file(Shell& shell, bool is_zh) {
  auto picked = runtime::spawn_blocking([&shell] { return shell.pick_files(FileDialogRequest{}); });
  try {
    return picked.get();
  } catch (const std::exception& error) {
    return fail(catalogue(is_zh, "knowledge.filePickerFailed") + ": " + error.what());
  }
}

Result<KnowledgeDocument> run_import(const import_doc::ImportRequest& request) {
  auto imported = runtime::spawn_blocking([&request] { return import_doc::import_file(request); });
  try {
    return imported.get();
  } catch (const std::exception& error) {
    return fail(catalogue(request.is_zh, "knowledge.importTaskFailed") + ": " + error.what());
  }
}

}  // namespace

namespace import_doc {

Result<KnowledgeDocument> import_file(const ImportRequest& request) {
  std::error_code error;
  const fs::file_status status = fs::status(request.file, error);
  if (!fs::is_regular_file(status)) return fail(catalogue(request.is_zh, "knowledge.chooseFile"));
  // Refused before a byte is read: the text, its chunks and their words
  // would each take about the file's size again in memory.
  const uintmax_t size = fs::file_size(request.file, error);
  if (!error && size > kMaxImportFileBytes) return fail(too_large(request));
  // The whole text, but a PDF only up to the reader's page cap, time budget
  // and memory bound: past them the pages read are imported, and the
  // document says where it stopped.
  file_extract::ExtractBudget budget;
  budget.max_chars = kMaxImportTextChars;
  file_extract::Extraction extracted = TRY(file_extract::extract_file_text_within(request.file, request.is_zh, budget));
  std::string text = std::move(extracted.text);
  if (text.size() > kMaxImportTextChars && text::char_count(text) > kMaxImportTextChars) {
    return fail(too_large(request));
  }
  const Derived derived = derive(request);
  std::string document_id = ids::new_prefixed_id("doc");
  fs::path archived = TRY(archive_copy(request, derived, document_id));
  DocumentRow row;
  row.id = document_id;
  row.knowledge_base_id = request.knowledge_base_id;
  row.title = derived.title;
  row.file_name = derived.file_name;
  row.file_path = archived.string();
  row.file_type = derived.file_type;
  if (extracted.stopped_early) {
    row.cut_reason = cut_reason(extracted.stop);
    row.pages_read = extracted.pages_read;
    row.page_count = extracted.pages_total;
  }
  // Until its rows are written the copy belongs to no document: a failure
  // from here on takes it back. The chunks go to the writer as they are
  // cut, a piece at a time, so neither they nor their words are all held at
  // once, and the writer stores a piece while the next is cut.
  DocumentImport import(request.database_file, std::move(row));
  size_t chunks = 0;
  try {
    chunk_text_each(text, [&](std::string&& chunk) {
      ++chunks;
      return import.add(std::move(chunk));
    });
  } catch (...) {
    import.cancel();
    remove_archived_sources(request.data_dir, {archived.string()});
    throw;
  }
  std::string().swap(text);
  const bool ready = chunks > 0;
  auto stored = import.finish(ready ? "ready" : "empty",
                              ready ? std::string() : catalogue(request.is_zh, "knowledge.noSearchableText"));
  if (!stored.ok()) remove_archived_sources(request.data_dir, {archived.string()});
  return stored;
}

}  // namespace import_doc

Result<json> import_knowledge_document(AppState& state, Shell& shell, const std::string& knowledge_base_id) {
  bool is_zh = false;
  {
    auto db = TRY(state.db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
  }
  auto chosen = TRY(pick_one_file(shell, is_zh));
  if (chosen.empty()) return json(nullptr);
  fs::path file(chosen.front());
  if (file.empty() || !file.is_absolute()) return fail(catalogue(is_zh, "knowledge.selectedPathUnreadable"));
  import_doc::ImportRequest request;
  request.file = file;
  request.knowledge_base_id = text::trim(knowledge_base_id);
  if (request.knowledge_base_id.empty()) request.knowledge_base_id = kDefaultBaseId;
  request.database_file = state.db_file;
  request.data_dir = state.data_dir_path;
  request.is_zh = is_zh;
  const std::string name = file.filename().native();
  shell.emit(kImportStartedEvent, json{{"knowledgeBaseId", request.knowledge_base_id},
                                       {"fileName", text::is_valid_utf8(name) ? name : std::string()}});
  KnowledgeDocument document = TRY(run_import(request));
  return serialize_document(document);
}

}  // namespace knowledge
