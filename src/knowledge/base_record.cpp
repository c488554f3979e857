// Knowledge-base records: row reading, JSON form and the default base's texts.
#include "knowledge/base_record.h"

#include <string_view>

#include "platform/sqlite.h"

namespace knowledge {

namespace {

constexpr std::string_view kNameZh = "默认知识库";
constexpr std::string_view kNameEn = "Default Knowledge Base";
constexpr std::string_view kDescriptionZh = "本地默认知识库";
constexpr std::string_view kDescriptionEn = "Local default knowledge base";

bool has_seeded_texts(const KnowledgeBase& base) {
  bool name = base.name == kNameZh || base.name == kNameEn;
  bool description = base.description == kDescriptionZh || base.description == kDescriptionEn;
  return name && description;
}

}  // namespace

Result<KnowledgeBase> map_base_row(const sqlite::Statement& row) {
  KnowledgeBase base;
  base.id = TRY(row.checked_text(0));
  base.name = TRY(row.checked_text(1));
  base.description = TRY(row.checked_text(2));
  base.document_count = TRY(row.checked_int(3));
  base.chunk_count = TRY(row.checked_int(4));
  base.created_at = TRY(row.checked_int(5));
  base.updated_at = TRY(row.checked_int(6));
  return base;
}

json serialize_base(const KnowledgeBase& base) {
  json out = json::object();
  out["id"] = base.id;
  out["name"] = base.name;
  out["description"] = base.description;
  out["documentCount"] = base.document_count;
  out["chunkCount"] = base.chunk_count;
  out["createdAt"] = base.created_at;
  out["updatedAt"] = base.updated_at;
  return out;
}

KnowledgeBase localize_default_base(KnowledgeBase base, bool is_zh) {
  if (base.id != kDefaultBaseId || !has_seeded_texts(base)) return base;
  base.name = std::string(is_zh ? kNameZh : kNameEn);
  base.description = std::string(is_zh ? kDescriptionZh : kDescriptionEn);
  return base;
}

}  // namespace knowledge
