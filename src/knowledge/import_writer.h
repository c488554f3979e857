// The writer of imported documents: one thread per database file stores the
// chunks every import hands it, on a connection it keeps while imports come,
// in transactions of bounded size and time, the pieces of several documents
// to a transaction when they come together. Imports cut their chunks and
// their words into tokens on their own threads (several at once) while the
// writer stores the pieces before, so the one thing done on a single thread
// is what SQLite can only do on one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/document_record.h"
#include "platform/result.h"

namespace knowledge::import_doc {

/// Chunk text of one piece at most (a document's chunks are handed to the
/// writer in pieces of about this size, at least one chunk each): the words
/// of a piece are cut while the writer stores the one before. A transaction
/// takes at least one piece, so this also bounds how long a writer elsewhere
/// waits: with pieces of 1 MiB a 200 KB file was one piece, the import's
/// transactions ran 20-30 ms and a setting saved meanwhile took 31 ms at the
/// median; small pieces also keep cutting and writing in step (plain text
/// imported a fifth to a third faster).
inline constexpr size_t kImportBatchBytes = 64 * 1024;

/// Pieces of one document that may wait for the writer at once (with their
/// tokens): what an import of a large file holds beyond the chunk it cuts.
inline constexpr size_t kMaxPiecesInFlight = 3;

/// A transaction takes in more waiting pieces only while it holds less
/// chunk text than this and has been open less than kTransactionTime: a
/// writer elsewhere waits for about that long and the commit (the import
/// writer stands aside for it between transactions), and a document is
/// answered at most that long after its last piece was written. Longer
/// transactions import a fifth faster but made a setting saved during a
/// large import wait 100-400 ms.
inline constexpr size_t kTransactionBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTransactionTime{10};

/// How long the writer keeps its thread and connection once nothing waits,
/// so imports one after another find its statements prepared and its cache
/// warm.
inline constexpr std::chrono::milliseconds kWriterIdleTime{2000};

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
  /// Where the file's reading stopped short (KnowledgeDocument::cut_reason).
  std::string cut_reason;
  int64_t pages_read = 0;
  int64_t page_count = 0;
};

/// Status a document has while its chunks take more than one transaction.
/// Start-up removes documents left so (the program ended mid-import).
inline constexpr const char* kImportingStatus = "importing";

/// The answer of an import that was cancelled before its last piece was
/// committed.
inline constexpr const char* kImportCancelled = "import cancelled";

struct ImportJob;

/// One document on its way to the writer of `database_file`, its chunks
/// handed over as they are cut. Chunk index = position of the chunk in the
/// order added; every row of the document gets one time, taken when the
/// transaction of its first piece began. The document's row is written with
/// its first piece: in its final status when that piece is also its last,
/// else in kImportingStatus, taking its final status with its last piece.
///
/// Durability: a transaction that finishes a document is committed with the
/// connection's full durability before the document is answered; one that
/// only holds earlier pieces of documents is committed light
/// (sqlite::Durability::Light; a document still "importing" is removed at
/// the next start if the system went down before its last piece).
///
/// A transaction that fails is taken back whole and its documents are
/// written again one at a time, so a document fails only by its own rows,
/// and a failed document loses the rows of its pieces committed before.
/// Not thread-safe: one thread feeds one import.
class DocumentImport {
 public:
  /// `batch_bytes` replaces kImportBatchBytes as this document's piece size.
  DocumentImport(const std::filesystem::path& database_file, DocumentRow document,
                 size_t batch_bytes = kImportBatchBytes);
  /// An import neither finished nor cancelled is cancelled.
  ~DocumentImport();
  DocumentImport(const DocumentImport&) = delete;
  DocumentImport& operator=(const DocumentImport&) = delete;

  /// Takes the next chunk. Once a piece's worth is gathered, its words are
  /// cut and it is queued, waiting while kMaxPiecesInFlight pieces of this
  /// document wait for the writer. False once the document failed or was
  /// cancelled (nothing more is taken; finish() answers why).
  bool add(std::string chunk);

  /// Queues what is left with the document's final `status` and `error` and
  /// waits for its commit. Answers the document as load_document would read
  /// it right after that commit (made from what was written, without
  /// reading it back). A failed document leaves no row (the database's
  /// text; an unknown base fails the document insert).
  Result<KnowledgeDocument> finish(std::string status, std::string error);

  /// Stops the import: nothing more of it is written, and rows of it
  /// already written (committed or in the open transaction) are deleted.
  /// Returns once the writer has let go of it; the documents that shared
  /// its transactions are not touched. Nothing once finish() was called.
  void cancel();

 private:
  bool send(bool last, std::string status = {}, std::string error = {});

  class ImportWriter* writer_;
  std::shared_ptr<ImportJob> job_;
  size_t batch_bytes_;
  std::vector<std::string> gathered_;
  size_t gathered_bytes_ = 0;
  size_t first_ = 0;  // chunk index of gathered_[0]
  bool closed_ = false;
  bool failed_ = false;
};

/// Stores `document` with one chunk row per text of `chunks` (the whole
/// document at once through DocumentImport, finished with the document's
/// own status and error); returns once everything is committed. Fails with
/// the database's text; nothing of the document then remains.
/// `batch_bytes` replaces kImportBatchBytes for this document's pieces.
Status store_document(const std::filesystem::path& database_file, const DocumentRow& document,
                      const std::vector<std::string>& chunks, size_t batch_bytes = kImportBatchBytes);

/// Removes documents left in kImportingStatus (with their chunks) that were
/// created before `started_before` (milliseconds; an import begun since is
/// still running), on `database_file`, in transactions of bounded size.
/// Answers how many documents. Fails with the database's text.
Result<int64_t> remove_unfinished_imports(const std::filesystem::path& database_file, int64_t started_before);

}  // namespace knowledge::import_doc
