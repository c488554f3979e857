// The web page import and its command.
#include "web_import/page_import.h"

#include <cstdio>
#include <exception>
#include <fstream>

#include "app/app_state.h"
#include "db/database.h"
#include "knowledge/archive.h"
#include "knowledge/base_record.h"
#include "knowledge/chunker.h"
#include "knowledge/dirs.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/runtime.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace web_import::command {

namespace {

namespace fs = std::filesystem;

// Being selected is not enough: a page whose Markdown is blank is left out as well.
bool is_importable(const WebCrawlPage& page) { return page.selected && !text::is_blank(page.markdown); }

// Replaces a file that already exists; binary mode keeps line feeds as they are.
Status write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return oserr::error(errno);
  out << content;
  // Closing flushes the buffer, so a write that fails only then, for instance on a full disk, is
  // still seen by the test below.
  out.close();
  if (!out) return oserr::error(errno);
  return {};
}

/// Writes the page's file into its own folder and answers its path.
Result<fs::path> write_page_file(const fs::path& data_dir, const std::string& base_id, const std::string& document_id,
                                 const WebCrawlPage& page, const std::string& start_url) {
  fs::path root = TRY(knowledge::ensure_knowledge_dirs(data_dir));
  // The document id in the path keeps pages of the same title apart.
  fs::path folder =
      root / "sources" / knowledge::import_doc::slug(base_id) / knowledge::import_doc::slug(document_id);
  TRY(dirs::create_dir_all(folder));
  fs::path file = folder / knowledge::import_doc::safe_file_name_of(page.title + ".md", "web-page.md");
  TRY(write_file(file, page_file_content(page, start_url, util::now_ms())));
  return file;
}

// What the rows need beyond the page itself. The single `now` gives the document, its chunks and
// the base's update the same time.
struct StoredPage {
  std::string document_id;
  std::string base_id;
  std::string file_name;
  std::string file_path;
  std::vector<std::string> chunks;
  int64_t now;
};

// The document, its chunks and the base's new time go into one transaction. The commit comes last,
// after every statement has succeeded, so a document is not stored with only part of its chunks.
Status insert_page(const sqlite::Connection& db, const WebCrawlPage& page, const StoredPage& stored) {
  auto transaction = TRY(sqlite::Transaction::begin(db, "BEGIN DEFERRED"));
  // A page without chunks is still recorded, with status "empty" and a message in its error
  // column.
  const bool ready = !stored.chunks.empty();
  TRY(db.execute("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, source_url, "
                 "file_type, status, error, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'web', ?7, ?8, ?9, ?10)",
                 stored.document_id, stored.base_id, page.title, stored.file_name, stored.file_path, page.url,
                 ready ? "ready" : "empty", ready ? "" : "No searchable text was found.", stored.now, stored.now));
  auto chunk = TRY(db.prepare("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, "
                              "original_content, source, page_number, chunk_index, enabled, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 1, ?9, ?10)"));
  for (size_t i = 0; i < stored.chunks.size(); ++i) {
    // The statement is prepared once and reused; SQLite refuses new bindings on a statement that
    // has run and was not reset.
    chunk.reset();
    // `content` and `original_content` start out equal, and the chunk index counts from 0.
    TRY(chunk.bind_all(ids::new_prefixed_id("chunk"), stored.document_id, stored.base_id, page.title,
                       stored.chunks[i], stored.chunks[i], page.url, static_cast<int64_t>(i), stored.now,
                       stored.now));
    TRY(chunk.run());
  }
  TRY(db.execute("UPDATE knowledge_bases SET updated_at = ?2 WHERE id = ?1", stored.base_id, stored.now));
  return transaction.commit();
}

std::string two_decimals(float value) {
  // The largest float has 39 digits before the point; with sign, point, two decimals and the end
  // mark it still fits.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

}  // namespace

// Builds a header between two "---" lines, then a blank line and the Markdown. The diagnostics key
// appears only when there are notes, one indented "- " line for each.
std::string page_file_content(const WebCrawlPage& page, const std::string& start_url, int64_t crawled_at) {
  std::string out = "---\nsource: " + page.url + "\nstart_url: " + start_url +
                    "\ncrawled_at: " + std::to_string(crawled_at) +
                    "\nstatus_code: " + std::to_string(page.status_code) + "\nextractor: " + page.extractor +
                    "\nconfidence: " + two_decimals(page.confidence);
  if (!page.diagnostics.empty()) {
    out += "\ndiagnostics:";
    for (const std::string& note : page.diagnostics) out += "\n  - " + note;
  }
  out += "\n---\n\n" + page.markdown;
  return out;
}

// Each page is committed on its own. When the second of three pages fails, the call returns the
// error, the first page stays stored and the third is not attempted.
Result<WebCrawlImportResult> import_pages(const fs::path& database_file, const fs::path& data_dir,
                                          const WebCrawlImportInput& input) {
  // The pointers refer into `input`, which must stay alive and unchanged through the loop below.
  std::vector<const WebCrawlPage*> pages;
  for (const WebCrawlPage& page : input.pages) {
    if (is_importable(page)) pages.push_back(&page);
  }
  if (pages.empty()) return fail("No selected web pages to import.");
  std::string base_id = text::trim(input.knowledge_base_id);
  if (base_id.empty()) base_id = knowledge::kDefaultBaseId;
  auto db = TRY(db::open_plain_connection(database_file));
  // One time for all pages of the import, raised to 0 if the clock stands before 1970.
  const int64_t now = std::max<int64_t>(util::now_ms(), 0);
  WebCrawlImportResult result;
  for (const WebCrawlPage* page : pages) {
    // The chunks are cut anew from the Markdown handed in; the page's own chunk_count is not used.
    StoredPage stored{ids::new_prefixed_id("doc"), base_id, {}, {}, knowledge::import_doc::chunk_text(page->markdown),
                      now};
    // The file comes first because the document row records its name and path; this is why a
    // refused insert has to remove it again.
    fs::path file = TRY(write_page_file(data_dir, base_id, stored.document_id, *page, input.start_url));
    stored.file_name = file.filename().string();
    stored.file_path = file.string();
    auto inserted = insert_page(db, *page, stored);
    if (!inserted.ok()) {
      // The rows were refused: the page's file would be a copy nobody sees.
      knowledge::remove_archived_sources(data_dir, {stored.file_path});
      return inserted.take_error();
    }
    // Read back from the database, so the result shows the document as stored.
    result.documents.push_back(TRY(knowledge::load_document(db, stored.document_id)));
    result.chunk_count += stored.chunks.size();
  }
  return result;
}

Result<json> import_web_crawl(const AppState& state, const WebCrawlImportInput& input) {
  fs::path database_file = state.db_file;
  fs::path data_dir = state.data_dir_path;
  // The worker captures copies of the paths and the input, so it does not depend on the caller's
  // references.
  auto running = runtime::spawn_blocking(
      [database_file, data_dir, input] { return import_pages(database_file, data_dir, input); });
  // A placeholder so that the variable can outlive the try block; it is either overwritten by
  // get() or left behind by the return in the handler.
  Result<WebCrawlImportResult> result = fail("");
  try {
    result = running.get();
  } catch (const std::exception& error) {
    return fail(std::string("Web import task failed: ") + error.what());
  }
  if (!result.ok()) return result.take_error();
  return import_result_to_json(*result);
}

}  // namespace web_import::command
