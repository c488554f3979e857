// Knowledge-document records: loading, row reading and JSON form.
#include "knowledge/document_record.h"

#include "platform/sqlite.h"

namespace knowledge {

namespace {

/// One document with its chunk figures, each a subquery on the document's
/// chunk index: the count reads the index alone, the retrieval flag stops at
/// the first enabled chunk, and the address of a web document is looked for
/// only when the document has none of its own. A join aggregated per
/// document read every chunk row of the base, a second and more for a base
/// of ten thousand documents. Every writer gives a chunk its id, so counting
/// rows counts ids. The "+" keeps the planner off the index on `enabled`,
/// which would walk every enabled chunk of the store for each document.
constexpr const char* kDocumentColumns =
    "SELECT d.id, d.knowledge_base_id, d.title, d.file_name, d.file_path, "
    "CASE WHEN d.source_url != '' THEN d.source_url "
    "WHEN d.file_type = 'web' THEN COALESCE("
    "(SELECT MIN(NULLIF(c.source, '')) FROM knowledge_chunks c WHERE c.document_id = d.id), '') "
    "ELSE '' END AS source_url, "
    "d.file_type, d.status, d.error, "
    "(SELECT COUNT(*) FROM knowledge_chunks c WHERE c.document_id = d.id) AS chunk_count, "
    "EXISTS (SELECT 1 FROM knowledge_chunks c WHERE c.document_id = d.id AND +c.enabled = 1) AS retrieval_enabled, "
    "d.created_at, d.updated_at, d.cut_reason, d.pages_read, d.page_count "
    "FROM knowledge_documents d ";

}  // namespace

Result<KnowledgeDocument> map_document_row(const sqlite::Statement& row) {
  KnowledgeDocument document;
  document.id = TRY(row.checked_text(0));
  document.knowledge_base_id = TRY(row.checked_text(1));
  document.title = TRY(row.checked_text(2));
  document.file_name = TRY(row.checked_text(3));
  document.file_path = TRY(row.checked_text(4));
  document.source_url = TRY(row.checked_text(5));
  document.file_type = TRY(row.checked_text(6));
  document.status = TRY(row.checked_text(7));
  document.error = TRY(row.checked_text(8));
  document.chunk_count = TRY(row.checked_int(9));
  document.retrieval_enabled = TRY(row.checked_int(10)) != 0;
  document.created_at = TRY(row.checked_int(11));
  document.updated_at = TRY(row.checked_int(12));
  document.cut_reason = TRY(row.checked_text(13));
  document.pages_read = TRY(row.checked_int(14));
  document.page_count = TRY(row.checked_int(15));
  return document;
}

Result<KnowledgeDocument> load_document(const sqlite::Connection& connection, std::string_view id) {
  auto stmt = TRY(connection.prepare(std::string(kDocumentColumns) + "WHERE d.id = ?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return fail(sqlite::kNoRows);
  return map_document_row(stmt);
}

Result<std::vector<KnowledgeDocument>> list_documents(const sqlite::Connection& connection,
                                                      std::string_view knowledge_base_id) {
  auto stmt = TRY(connection.prepare(std::string(kDocumentColumns) +
                                     "WHERE d.knowledge_base_id = ?1 ORDER BY d.updated_at DESC"));
  TRY(stmt.bind(1, knowledge_base_id));
  std::vector<KnowledgeDocument> documents;
  while (TRY(stmt.step())) documents.push_back(TRY(map_document_row(stmt)));
  return documents;
}

json serialize_document(const KnowledgeDocument& document) {
  json out = json::object();
  out["id"] = document.id;
  out["knowledgeBaseId"] = document.knowledge_base_id;
  out["title"] = document.title;
  out["fileName"] = document.file_name;
  out["filePath"] = document.file_path;
  out["sourceUrl"] = document.source_url;
  out["fileType"] = document.file_type;
  out["status"] = document.status;
  out["error"] = document.error;
  out["chunkCount"] = document.chunk_count;
  out["retrievalEnabled"] = document.retrieval_enabled;
  out["createdAt"] = document.created_at;
  out["updatedAt"] = document.updated_at;
  if (document.cut_reason.empty()) {
    out["cut"] = nullptr;
  } else {
    out["cut"] = json{{"reason", document.cut_reason},
                      {"pagesRead", document.pages_read},
                      {"pageCount", document.page_count}};
  }
  return out;
}

json serialize_documents(const std::vector<KnowledgeDocument>& documents) {
  json out = json::array();
  for (const auto& document : documents) out.push_back(serialize_document(document));
  return out;
}

Result<std::string> document_file_path(const sqlite::Connection& connection, std::string_view id) {
  auto stmt = TRY(connection.prepare("SELECT file_path FROM knowledge_documents WHERE id = ?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return fail(sqlite::kNoRows);
  return stmt.checked_text(0);
}

}  // namespace knowledge
