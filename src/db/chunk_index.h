// The full-text index over knowledge chunks as it was built: an index made by
// an older version of the program with FTS5's default tokenizer, or with
// other word dictionaries or tokens, is rebuilt once. The rebuild runs on a
// connection of its own after the window is up: a new index is filled beside
// the old one in short transactions while the old one goes on answering,
// then put in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/result.h"
#include "platform/sqlite.h"

namespace db {

/// Whether `knowledge_chunks_fts` must be rebuilt: its declaration names no
/// tokenizer (the old default) or the word tokenizer of another version, or
/// a rebuild was left unfinished. An index declared with a tokenizer this
/// program does not know is left alone (dropping it could fail, or undo the
/// work of a newer program). Fails with SQLite's text.
Result<bool> chunk_index_needs_rebuild(const sqlite::Connection& connection);

/// FTS5 writes what it has gathered once its buffer passes this size, so
/// a transaction's words go to disk in one piece instead of several.
inline constexpr int64_t kChunkIndexBufferBytes = 64 * 1024 * 1024;

/// How the index merges the pieces its write transactions leave:
/// thirty-two pieces of a level at a time instead of FTS5's four, and a
/// whole level at once only from sixty-four pieces on (FTS5: sixteen).
/// Merging fewer at a time rewrote the word lists more often during a large
/// import, inside the commits a writer of the window waits behind; and FTS5
/// merges a set number of pages per level at a time, so fewer levels make
/// each such stretch shorter. At sixty-four a level, searches of an index
/// written that way were slower.
inline constexpr int64_t kChunkIndexAutomerge = 32;
inline constexpr int64_t kChunkIndexCrisisMerge = 64;

/// Bytes of the index's leaf pages (FTS5: 4,050). FTS5 merges a set number
/// of pages at a time, inside whichever write crosses its mark, so smaller
/// pages make those stretches shorter: a write of the window during a large
/// import waited about two thirds as long at the 99th percentile. The
/// rebuild fills and merges its index with FTS5's own size and takes this
/// one at its swap: its transactions are bounded by the text they index,
/// and with the smaller pages 100,000 chunks took 17-19 s instead of 16.
inline constexpr int64_t kChunkIndexPageBytes = 2000;

/// Stores kChunkIndexBufferBytes, kChunkIndexAutomerge,
/// kChunkIndexCrisisMerge and kChunkIndexPageBytes with
/// `knowledge_chunks_fts` where they differ (writing one makes every
/// connection read the index's settings again); pieces written before keep
/// their pages until they are merged. Fails with SQLite's text.
Status use_chunk_index_settings(const sqlite::Connection& connection);

/// How far a rebuild is: chunks indexed anew of the chunks there are.
struct RebuildProgress {
  int64_t done = 0;
  int64_t total = 0;
};

/// Text one rebuild transaction indexes at most (with at least one row): a
/// writer elsewhere waits at most that long (about 100 ms; at 4 MiB a write
/// of the window waited 125 ms at the median), and the index takes one
/// flush per transaction.
inline constexpr size_t kRebuildBatchBytes = 1024 * 1024;

struct RebuildOptions {
  size_t batch_bytes = kRebuildBatchBytes;
  /// After every committed batch (and once at the start, with done 0).
  std::function<void(const RebuildProgress&)> on_progress;
};

/// Rebuilds the index when chunk_index_needs_rebuild says so; true when it
/// did. A new index (`knowledge_chunks_fts_next`) is declared with the word
/// tokenizer and filled from `knowledge_chunks` in rowid order, one
/// transaction per batch, the words of each batch cut on several threads
/// before its transaction begins; the pieces the batches write are merged
/// once it is filled (not after every batch), again in short transactions. Triggers keep the part already filled in
/// step with chunk changes, and the old index stays in use until one last
/// transaction renames it aside and the new one into its place; its pages
/// are then given back in short transactions before it is dropped. Between
/// transactions the rebuild stands aside for writers waiting. No chunk
/// row and no schema version is touched. A rebuild cut short (the program
/// ended) goes on from its last batch the next time. Logs one "boot" line
/// when it finished. Fails with SQLite's text; the old index then stays.
Result<bool> rebuild_chunk_index(const sqlite::Connection& connection, const RebuildOptions& options = {});

}  // namespace db
