// Knowledge documents as the interface sees them: the record with its chunk
// count and retrieval flag, its loader and JSON form, and the stored path of
// a document's archive copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace knowledge {

struct KnowledgeDocument {
  std::string id;
  std::string knowledge_base_id;
  std::string title;
  std::string file_name;
  std::string file_path;
  /// The stored address, or for a "web" document without one the least
  /// non-empty source of its chunks.
  std::string source_url;
  std::string file_type;
  std::string status;
  std::string error;
  int64_t chunk_count = 0;
  /// Retrieval lives on the chunks: true when at least one is enabled.
  bool retrieval_enabled = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  /// Where its reading stopped short of the file's end: "pages", "time" or
  /// "memory" (the bound that stopped it), or "" for a document read whole;
  /// then the pages read and the document's pages.
  std::string cut_reason;
  int64_t pages_read = 0;
  int64_t page_count = 0;
};

/// Reads the sixteen columns of the document query by position: 0 to 8 as
/// texts, 9, 11 and 12 as integers, 10 as a flag (not 0), 13 as text, 14 and
/// 15 as integers. A value of another storage class fails with the database
/// layer's text.
Result<KnowledgeDocument> map_document_row(const sqlite::Statement& row);

/// The document with this id (used as received), with its chunk count,
/// retrieval flag and derived address. No such document gives
/// "Query returned no rows"; other failures their database text.
Result<KnowledgeDocument> load_document(const sqlite::Connection& connection, std::string_view id);

/// The documents of one base (id used as received), most recently updated
/// first, each as load_document reads it. An unknown base gives none.
Result<std::vector<KnowledgeDocument>> list_documents(const sqlite::Connection& connection,
                                                      std::string_view knowledge_base_id);

/// The document as an object with camelCase keys in field order; the cut
/// fields go under "cut" as {"reason", "pagesRead", "pageCount"}, which is
/// null for a document read whole.
json serialize_document(const KnowledgeDocument& document);

/// The documents as a JSON array in list order.
json serialize_documents(const std::vector<KnowledgeDocument>& documents);

/// The stored `file_path` of the document (used as received): the full path
/// of its archive copy, or whatever text older rows hold. No such document
/// gives "Query returned no rows".
Result<std::string> document_file_path(const sqlite::Connection& connection, std::string_view id);

}  // namespace knowledge
