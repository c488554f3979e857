// The document import and its command.
#include "knowledge/document_import.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "db/database.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/archive.h"
#include "knowledge/base_record.h"
#include "knowledge/chunker.h"
#include "knowledge/dirs.h"
#include "knowledge/file_extract.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// What the import derives from the chosen path and the extracted text.
struct Derived {
  std::string title;
  std::string file_name;
  std::string file_type;
  std::vector<std::string> chunks;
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

Derived derive(const import_doc::ImportRequest& request, const std::string& text) {
  Derived out;
  auto stem = file_stem(request.file);
  out.title = text::trim(stem ? *stem : catalogue(request.is_zh, "knowledge.untitledDocument"));
  std::string name = request.file.filename().native();
  out.file_name = text::is_valid_utf8(name) ? name : std::string();
  out.file_type = file_extract::extension_of(request.file);
  out.chunks = import_doc::chunk_text(text);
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

/// Chunk rows go in several to a statement. Every statement that writes
/// knowledge_chunks opens a savepoint on the full-text index (through the
/// insert trigger), and SQLite 3.40 flushes the index's pending terms to
/// disk at each one: a row per statement flushed once per chunk, which made
/// the index the larger part of an import's cost.
constexpr size_t kChunkRowsPerStatement = 64;
constexpr int kChunkParameters = 10;

/// The chunk insert for `rows` rows; row r takes the parameters
/// ?(10r+1) to ?(10r+10) in the order of the columns.
std::string chunk_insert_sql(size_t rows) {
  std::string sql =
      "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, source, "
      "page_number, chunk_index, enabled, created_at, updated_at) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    const int base = static_cast<int>(r) * kChunkParameters;
    auto parameter = [&](int n) {
      sql += '?';
      sql += std::to_string(base + n);
    };
    sql += r > 0 ? ", (" : "(";
    for (int n = 1; n <= 7; ++n) {
      parameter(n);
      sql += ", ";
    }
    sql += "NULL, ";
    parameter(8);
    sql += ", 1, ";
    parameter(9);
    sql += ", ";
    parameter(10);
    sql += ')';
  }
  return sql;
}

Status insert_chunks(const sqlite::Connection& db, const import_doc::ImportRequest& request, const Derived& derived,
                     const std::string& document_id, const std::string& file_path, int64_t now) {
  const std::vector<std::string>& chunks = derived.chunks;
  std::optional<sqlite::Statement> full;
  for (size_t start = 0; start < chunks.size(); start += kChunkRowsPerStatement) {
    const size_t rows = std::min(kChunkRowsPerStatement, chunks.size() - start);
    std::optional<sqlite::Statement> last;
    if (rows == kChunkRowsPerStatement && !full) full = TRY(db.prepare(chunk_insert_sql(rows)));
    if (rows < kChunkRowsPerStatement) last = TRY(db.prepare(chunk_insert_sql(rows)));
    sqlite::Statement& statement = rows == kChunkRowsPerStatement ? *full : *last;
    statement.reset();
    for (size_t r = 0; r < rows; ++r) {
      const int base = static_cast<int>(r) * kChunkParameters;
      const std::string& content = chunks[start + r];
      TRY(statement.bind(base + 1, ids::new_prefixed_id("chunk")));
      TRY(statement.bind(base + 2, document_id));
      TRY(statement.bind(base + 3, request.knowledge_base_id));
      TRY(statement.bind(base + 4, derived.title));
      TRY(statement.bind(base + 5, content));
      TRY(statement.bind(base + 6, content));
      TRY(statement.bind(base + 7, file_path));
      TRY(statement.bind(base + 8, static_cast<int64_t>(start + r)));
      TRY(statement.bind(base + 9, now));
      TRY(statement.bind(base + 10, now));
    }
    TRY(statement.run());
  }
  return {};
}

Status insert_rows(const sqlite::Connection& db, const import_doc::ImportRequest& request, const Derived& derived,
                   const std::string& document_id, const std::string& file_path) {
  auto transaction = TRY(sqlite::Transaction::begin(db, "BEGIN DEFERRED"));
  const int64_t now = util::now_ms();
  const bool ready = !derived.chunks.empty();
  TRY(db.execute("INSERT INTO knowledge_documents "
                 "(id, knowledge_base_id, title, file_name, file_path, file_type, status, error, created_at, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                 document_id, request.knowledge_base_id, derived.title, derived.file_name, file_path,
                 derived.file_type, ready ? "ready" : "empty",
                 ready ? std::string() : catalogue(request.is_zh, "knowledge.noSearchableText"), now, now));
  TRY(insert_chunks(db, request, derived, document_id, file_path, now));
  TRY(db.execute("UPDATE knowledge_bases SET updated_at = ?2 WHERE id = ?1", request.knowledge_base_id, now));
  return transaction.commit();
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
  if (!fs::is_regular_file(fs::status(request.file, error))) return fail(catalogue(request.is_zh, "knowledge.chooseFile"));
  std::string text = TRY(file_extract::extract_file_text(request.file, request.is_zh));
  Derived derived = derive(request, text);
  std::string document_id = ids::new_prefixed_id("doc");
  fs::path archived = TRY(archive_copy(request, derived, document_id));
  // Until its rows are written the copy belongs to no document: a failure
  // from here on takes it back.
  auto stored = [&]() -> Status {
    auto db = TRY(db::open_plain_connection(request.database_file));
    return insert_rows(db, request, derived, document_id, archived.string());
  }();
  if (!stored.ok()) {
    remove_archived_sources(request.data_dir, {archived.string()});
    return stored.take_error();
  }
  auto db = TRY(db::open_plain_connection(request.database_file));
  return load_document(db, document_id);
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
  KnowledgeDocument document = TRY(run_import(request));
  return serialize_document(document);
}

}  // namespace knowledge
