// Export scope resolution over the knowledge tables.
#include "knowledge/export/export_query.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "knowledge/base_record.h"
#include "knowledge/chunk_record.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

// Builds the export tree from the knowledge tables for the scope a request names. resolve_scope
// chooses the path: whole bases go through collect_bases, a single document through
// document_scope, and a selection through selection_scope, which grows one tree item by item.
// Documents and bases are first loaded bare and then filled, and those left without chunks stay
// out of the result. No transaction is opened here, so a consistent tree depends on the caller
// keeping writers away between the queries.
constexpr const char* kBaseColumns = "SELECT id, name, description, created_at, updated_at FROM knowledge_bases ";
// map_document reads these columns by position, from 0 for id to 9 for updated_at, so a change in
// the list needs the same change there; kBaseColumns and map_base are tied in the same way. The
// closing space lets a WHERE or ORDER BY clause follow directly.
constexpr const char* kDocumentColumns =
    "SELECT id, knowledge_base_id, title, file_name, file_path, file_type, status, error, created_at, updated_at "
    "FROM knowledge_documents ";

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

Result<ExportBase> map_base(const sqlite::Statement& row, bool is_zh) {
  // The id, name and description pass through a KnowledgeBase because localize_default_base works
  // on that type; the two times go straight into the export record.
  KnowledgeBase shown;
  shown.id = TRY(row.checked_text(0));
  shown.name = TRY(row.checked_text(1));
  shown.description = TRY(row.checked_text(2));
  shown = localize_default_base(std::move(shown), is_zh);
  ExportBase base;
  base.id = std::move(shown.id);
  base.name = std::move(shown.name);
  base.description = std::move(shown.description);
  base.createdAt = TRY(row.checked_int(3));
  base.updatedAt = TRY(row.checked_int(4));
  return base;
}

Result<ExportDocument> map_document(const sqlite::Statement& row) {
  ExportDocument document;
  document.id = TRY(row.checked_text(0));
  document.knowledgeBaseId = TRY(row.checked_text(1));
  document.title = TRY(row.checked_text(2));
  document.fileName = TRY(row.checked_text(3));
  document.filePath = TRY(row.checked_text(4));
  document.fileType = TRY(row.checked_text(5));
  document.status = TRY(row.checked_text(6));
  document.error = TRY(row.checked_text(7));
  document.createdAt = TRY(row.checked_int(8));
  document.updatedAt = TRY(row.checked_int(9));
  return document;
}

Result<std::vector<ExportBase>> all_bases(const sqlite::Connection& db, bool is_zh) {
  // The CASE gives the default base sort key 0 and the others 1, so it leads even when it is the
  // oldest: update times 5 (default), 7 and 9 come out as 5, 9, 7.
  auto statement = TRY(db.prepare(std::string(kBaseColumns) +
                                  "ORDER BY CASE WHEN id = 'kb_default' THEN 0 ELSE 1 END, updated_at DESC"));
  std::vector<ExportBase> bases;
  while (TRY(statement.step())) bases.push_back(TRY(map_base(statement, is_zh)));
  return bases;
}

Result<std::vector<ExportDocument>> base_documents(const sqlite::Connection& db, std::string_view base_id) {
  auto statement = TRY(db.prepare(std::string(kDocumentColumns) + "WHERE knowledge_base_id = ?1 ORDER BY updated_at DESC"));
  TRY(statement.bind(1, base_id));
  std::vector<ExportDocument> documents;
  while (TRY(statement.step())) documents.push_back(TRY(map_document(statement)));
  return documents;
}

// The result points into the vector, so it must not be used after the tree has grown.
ExportBase* find_base(std::vector<ExportBase>& tree, std::string_view id) {
  auto it = std::find_if(tree.begin(), tree.end(), [&](const ExportBase& base) { return base.id == id; });
  return it == tree.end() ? nullptr : &*it;
}

ExportDocument* find_document(ExportBase& base, std::string_view id) {
  auto it = std::find_if(base.documents.begin(), base.documents.end(),
                         [&](const ExportDocument& document) { return document.id == id; });
  return it == base.documents.end() ? nullptr : &*it;
}

/// The base in the tree, loaded and appended when it is not there yet.
Result<ExportBase*> base_in_tree(const sqlite::Connection& db, std::vector<ExportBase>& tree, std::string_view id,
                                 bool is_zh) {
  // A base is appended only after it has loaded, so a failed load leaves the tree as it was.
  // Appending may move the bases, which is why callers fetch the pointer anew for each item and
  // finish with it before another base is added.
  if (ExportBase* found = find_base(tree, id)) return found;
  tree.push_back(TRY(load_export_base(db, id, is_zh)));
  return &tree.back();
}

// [" a ", "  ", "b"] becomes ["a", "b"]. Repeated ids are kept; the steps that add to the tree
// skip them.
std::vector<std::string> trimmed_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string trimmed = text::trim(id);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

Result<std::vector<ExportBase>> document_scope(const sqlite::Connection& db, const ExportRequest& request,
                                               bool is_zh) {
  std::string id = text::trim(request.documentId.value_or(""));
  if (id.empty()) return catalogue_error(is_zh, "knowledge.export.documentIdRequired");
  ExportDocument document = TRY(load_export_document(db, id, is_zh));
  document.chunks = TRY(document_chunks(db, document.id, request.includeDisabledChunks));
  // The base is loaded before the check for chunks, so a missing base is an error even for a
  // document that has none to export; with the base present, such a document gives an empty tree.
  ExportBase base = TRY(load_export_base(db, document.knowledgeBaseId, is_zh));
  if (document.chunks.empty()) return std::vector<ExportBase>{};
  base.documents.push_back(std::move(document));
  return std::vector<ExportBase>{std::move(base)};
}

Status add_selected_document(const sqlite::Connection& db, std::vector<ExportBase>& tree, const std::string& id,
                             bool include_disabled, bool is_zh) {
  ExportDocument document = TRY(load_export_document(db, id, is_zh));
  document.chunks = TRY(document_chunks(db, document.id, include_disabled));
  // Leaving before base_in_tree matters: otherwise a document without exportable chunks could put
  // an empty base into the tree.
  if (document.chunks.empty()) return {};
  ExportBase* base = TRY(base_in_tree(db, tree, document.knowledgeBaseId, is_zh));
  // An id given twice finds its document already in place and adds nothing.
  if (find_document(*base, document.id) == nullptr) base->documents.push_back(std::move(document));
  return {};
}

Status add_selected_chunk(const sqlite::Connection& db, std::vector<ExportBase>& tree, const std::string& id,
                          bool include_disabled, bool is_zh) {
  auto statement = TRY(db.prepare(std::string("SELECT ") + kChunkColumns + " FROM knowledge_chunks WHERE id = ?1"));
  TRY(statement.bind(1, id));
  // An unknown chunk id fails the whole selection, with the database layer's no-rows text instead
  // of a catalogue text. A disabled chunk is merely skipped below, before its base is touched, so
  // no empty base is left behind.
  if (!TRY(statement.step())) return fail(sqlite::kNoRows);
  KnowledgeChunk chunk = TRY(map_chunk_row(statement));
  if (!chunk.enabled && !include_disabled) return {};
  ExportBase* base = TRY(base_in_tree(db, tree, chunk.knowledgeBaseId, is_zh));
  ExportDocument* document = find_document(*base, chunk.documentId);
  if (document == nullptr) {
    // The document is loaded without its chunks, so it carries only the ones selected. The pointer
    // is taken after the append, since that may move the documents; the base pointer stays valid
    // because the tree itself does not grow here.
    base->documents.push_back(TRY(load_export_document(db, chunk.documentId, is_zh)));
    document = &base->documents.back();
  }
  // The chunk may already be there, either because its id was repeated or because its whole
  // document was selected. New chunks are appended in the order of the request, not by index.
  bool present = std::any_of(document->chunks.begin(), document->chunks.end(),
                             [&](const KnowledgeChunk& held) { return held.id == chunk.id; });
  if (!present) document->chunks.push_back(std::move(chunk));
  return {};
}

Result<std::vector<ExportBase>> selection_scope(const sqlite::Connection& db, const ExportRequest& request,
                                                bool is_zh) {
  std::vector<std::string> document_ids = trimmed_ids(request.documentIds);
  std::vector<std::string> chunk_ids = trimmed_ids(request.chunkIds);
  if (document_ids.empty() && chunk_ids.empty()) return catalogue_error(is_zh, "knowledge.export.selectionRequired");
  std::vector<ExportBase> tree;
  // Whole documents must go in before single chunks. With document D of chunks c1 to c3 and chunk
  // c2 both selected, D enters complete and c2 is dropped as a duplicate; the other way round, D
  // would already exist with c2 alone and the full document would be skipped.
  for (const auto& id : document_ids) TRY(add_selected_document(db, tree, id, request.includeDisabledChunks, is_zh));
  for (const auto& id : chunk_ids) TRY(add_selected_chunk(db, tree, id, request.includeDisabledChunks, is_zh));
  return tree;
}

}  // namespace

Result<ExportBase> load_export_base(const sqlite::Connection& db, std::string_view id, bool is_zh) {
  // The results are checked by hand instead of with TRY, so that a failed prepare, bind, step or
  // mapping answers with the same catalogue text as a missing row, and the database's own text
  // does not get out.
  auto statement = db.prepare(std::string(kBaseColumns) + "WHERE id = ?1");
  if (!statement.ok() || !statement->bind(1, id).ok()) return catalogue_error(is_zh, "knowledge.export.baseMissing");
  auto has_row = statement->step();
  if (!has_row.ok() || !has_row.value()) return catalogue_error(is_zh, "knowledge.export.baseMissing");
  auto base = map_base(statement.value(), is_zh);
  if (!base.ok()) return catalogue_error(is_zh, "knowledge.export.baseMissing");
  return base;
}

Result<ExportDocument> load_export_document(const sqlite::Connection& db, std::string_view id, bool is_zh) {
  // Follows the pattern of load_export_base: every failure, not just an absent row, becomes the
  // documentMissing text.
  auto statement = db.prepare(std::string(kDocumentColumns) + "WHERE id = ?1");
  if (!statement.ok() || !statement->bind(1, id).ok()) {
    return catalogue_error(is_zh, "knowledge.export.documentMissing");
  }
  auto has_row = statement->step();
  if (!has_row.ok() || !has_row.value()) return catalogue_error(is_zh, "knowledge.export.documentMissing");
  auto document = map_document(statement.value());
  if (!document.ok()) return catalogue_error(is_zh, "knowledge.export.documentMissing");
  return document;
}

Result<std::vector<KnowledgeChunk>> document_chunks(const sqlite::Connection& db, std::string_view document_id,
                                                    bool include_disabled) {
  // Only fixed text is joined into the statement; the document id is bound as a parameter.
  std::string sql = std::string("SELECT ") + kChunkColumns + " FROM knowledge_chunks WHERE document_id = ?1" +
                    (include_disabled ? "" : " AND enabled = 1") + " ORDER BY chunk_index ASC";
  auto statement = TRY(db.prepare(sql));
  TRY(statement.bind(1, document_id));
  return read_chunks(statement);
}

Result<std::vector<ExportBase>> collect_bases(const sqlite::Connection& db, const std::optional<std::string>& base_id,
                                              bool include_disabled, bool is_zh) {
  std::vector<ExportBase> bases;
  // A given id that does not exist is an error, while reading all bases from an empty table just
  // gives an empty list.
  if (base_id) {
    bases.push_back(TRY(load_export_base(db, *base_id, is_zh)));
  } else {
    bases = TRY(all_bases(db, is_zh));
  }
  std::vector<ExportBase> kept;
  for (auto& base : bases) {
    std::vector<ExportDocument> documents = TRY(base_documents(db, base.id));
    for (auto& document : documents) {
      document.chunks = TRY(document_chunks(db, document.id, include_disabled));
      // A base with documents of 3, 0 and 2 chunks keeps the first and third; if all were at 0,
      // the base would be dropped as well. With disabled chunks excluded, a document that has only
      // disabled ones counts as empty.
      if (!document.chunks.empty()) base.documents.push_back(std::move(document));
    }
    if (!base.documents.empty()) kept.push_back(std::move(base));
  }
  return kept;
}

Result<std::vector<ExportBase>> resolve_scope(const sqlite::Connection& db, const ExportRequest& request, bool is_zh) {
  const std::string scope = text::trim(request.scope);
  if (scope == "all") return collect_bases(db, std::nullopt, request.includeDisabledChunks, is_zh);
  if (scope == "document") return document_scope(db, request, is_zh);
  if (scope == "selection") return selection_scope(db, request, is_zh);
  // Every other scope value lands here, including "All", because the comparisons above are
  // case-sensitive. A missing or blank base id then means the default base.
  std::string base_id = text::trim(request.baseId.value_or(""));
  if (base_id.empty()) base_id = kDefaultBaseId;
  return collect_bases(db, base_id, request.includeDisabledChunks, is_zh);
}

}  // namespace knowledge::exports
