// The full-text index over knowledge chunks as it was built: an index made by
// an older version of the program with FTS5's default tokenizer, or with
// other word dictionaries, is rebuilt once, when the database opens.
#pragma once

#include "platform/result.h"
#include "platform/sqlite.h"

namespace db {

/// Rebuilds `knowledge_chunks_fts` when its stored declaration names no
/// tokenizer (the old default) or the word tokenizer of another segmenter
/// version, in one transaction: the index is dropped,
/// declared again with the word tokenizer and filled from `knowledge_chunks`;
/// no chunk row is touched and the schema version is left as it is. Logs one
/// "boot" line when it rebuilt. An index that is missing, already current or
/// declared with a tokenizer this program does not know is left alone. Fails
/// with SQLite's error text, and then the old index stays.
Status upgrade_chunk_index(const sqlite::Connection& connection);

}  // namespace db
