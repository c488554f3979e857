// Reading the part of the knowledge store an export covers into the export
// tree: one base, all bases, one document, or a selection of documents and
// chunks. Empty documents and bases are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/export/export_model.h"
#include "knowledge/export/export_request.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge::exports {

/// One base with no documents (the default base in the UI language); any
/// failure answers "knowledge.export.baseMissing".
Result<ExportBase> load_export_base(const sqlite::Connection& db, std::string_view id, bool is_zh);

/// One document with no chunks; any failure answers
/// "knowledge.export.documentMissing".
Result<ExportDocument> load_export_document(const sqlite::Connection& db, std::string_view id, bool is_zh);

/// The document's chunks in index order, enabled ones only unless asked.
Result<std::vector<KnowledgeChunk>> document_chunks(const sqlite::Connection& db, std::string_view document_id,
                                                    bool include_disabled);

/// One base (by id) or every base (the default first, then newest), each
/// with its documents (newest first) and their chunks, empty ones dropped.
Result<std::vector<ExportBase>> collect_bases(const sqlite::Connection& db, const std::optional<std::string>& base_id,
                                              bool include_disabled, bool is_zh);

/// The tree the request's scope names. Fails with the scope's catalogue
/// texts ("knowledge.export.documentIdRequired", "selectionRequired",
/// "baseMissing", "documentMissing") or the database's text; an empty tree
/// is no failure here.
Result<std::vector<ExportBase>> resolve_scope(const sqlite::Connection& db, const ExportRequest& request, bool is_zh);

}  // namespace knowledge::exports
