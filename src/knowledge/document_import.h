// Document import: a file chosen in the open-file dialog becomes a stored
// document with its chunks (through the import writer of its database) and
// an archive copy under knowledge/sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "knowledge/document_record.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace knowledge {

namespace import_doc {

/// Largest file an import reads: a larger one is refused before reading
/// ("knowledge.fileTooLarge"), as attachments are.
inline constexpr uint64_t kMaxImportFileBytes = 256ull * 1024 * 1024;

/// Most characters of text an import keeps; an Office package whose text
/// comes to more (it can inflate far past its file's size) is refused too.
inline constexpr size_t kMaxImportTextChars = kMaxImportFileBytes;

/// What one import needs, all owned so it can run on any thread.
struct ImportRequest {
  std::filesystem::path file;            // the chosen file
  std::string knowledge_base_id;         // already trimmed and defaulted
  std::filesystem::path database_file;   // opened anew for the import
  std::filesystem::path data_dir;        // root of the knowledge folders
  bool is_zh = false;                    // language of every message
};

/// Extracts the file, copies it into the archive, then cuts the text into
/// chunks and hands them to the import writer as they are cut
/// (import_writer.h: a piece at a time, stored while the next is cut), which
/// writes the document (status "ready" with chunks, else "empty" with
/// "knowledge.noSearchableText") and its chunks and moves the base's
/// `updated_at`; answers once the transaction holding its last chunk is
/// committed. Fails with "knowledge.chooseFile" (no regular file),
/// "knowledge.fileTooLarge" (over kMaxImportFileBytes, or text over
/// kMaxImportTextChars), the extraction message, the file system's text,
/// "knowledge.archiveSourceFailed: ..." or the database's text (an unknown
/// base fails the document insert). Nothing is written before the
/// extraction succeeded; a failed write leaves neither the archive copy nor
/// rows. Besides the text it holds about kMaxPiecesInFlight pieces of chunks
/// with their words. Several imports may run at once; their extraction,
/// chunking and word cutting run side by side, and the writer stores their
/// pieces in shared transactions.
Result<KnowledgeDocument> import_file(const ImportRequest& request);

}  // namespace import_doc

/// Emitted once the user has chosen a file, before it is read, so the page
/// can say "importing" from then on (not while the dialog is still open):
/// {"knowledgeBaseId": the base it goes to, "fileName": its name}.
inline constexpr const char* kImportStartedEvent = "knowledge_import_started";

/// The command: reads the interface language under the lock, asks for one
/// file (blocking the calling worker thread, lock released), emits
/// kImportStartedEvent and imports it into `knowledge_base_id` (trimmed;
/// blank means "kb_default"). Answers the stored document, or null when the
/// user closed the dialog.
Result<json> import_knowledge_document(AppState& state, Shell& shell, const std::string& knowledge_base_id);

}  // namespace knowledge
