// The writer of imported documents: one thread per database file stores the
// chunks every import hands it, in transactions of bounded size, several
// documents to a transaction when they come together. Imports cut their
// words into tokens on their own threads (several at once), so the one
// thing done on a single thread is what SQLite can only do on one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace knowledge::import_doc {

/// Chunk text one transaction stores at most (a document's chunks are cut
/// into pieces of about this size): a writer elsewhere waits for at most one
/// such transaction, and the full-text index is flushed once per piece.
inline constexpr size_t kImportBatchBytes = 1024 * 1024;

/// Pieces of one document that may wait for the writer at once (with their
/// tokens): what an import of a large file holds beyond its chunk texts.
inline constexpr size_t kMaxPiecesInFlight = 3;

/// The document row as the import writes it.
struct DocumentRow {
  std::string id;
  std::string knowledge_base_id;
  std::string title;
  std::string file_name;
  std::string file_path;  // also every chunk's source
  std::string file_type;
  std::string status;  // "ready" or "empty"
  std::string error;
};

/// Status a document has while its chunks take more than one transaction.
/// Start-up removes documents left so (the program ended mid-import).
inline constexpr const char* kImportingStatus = "importing";

/// Stores `document` with one chunk row per text of `chunks` (chunk index =
/// position) and moves its base's `updated_at`, on the writer of
/// `database_file`; returns once everything is committed. A document whose
/// chunks fit one transaction is stored in one; a larger one is written in
/// status kImportingStatus first and takes its status at its last piece.
/// All rows share one time, taken when its first transaction began. Fails
/// with the database's text (an unknown base fails the document insert);
/// nothing of the document then remains. `batch_bytes` replaces
/// kImportBatchBytes for this document's pieces and transactions.
Status store_document(const std::filesystem::path& database_file, const DocumentRow& document,
                      const std::vector<std::string>& chunks, size_t batch_bytes = kImportBatchBytes);

/// Removes documents left in kImportingStatus (with their chunks) that were
/// created before `started_before` (milliseconds; an import begun since is
/// still running), on `database_file`, in transactions of bounded size.
/// Answers how many documents. Fails with the database's text.
Result<int64_t> remove_unfinished_imports(const std::filesystem::path& database_file, int64_t started_before);

}  // namespace knowledge::import_doc
