// Knowledge bases as the interface sees them: the record with its document
// and chunk counts, its row reader and JSON form, and the default base shown
// in the interface language.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Statement;
}

namespace knowledge {

/// The base every install has; it cannot be deleted.
inline constexpr const char* kDefaultBaseId = "kb_default";

struct KnowledgeBase {
  std::string id;
  std::string name;
  std::string description;
  int64_t document_count = 0;
  int64_t chunk_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

/// Reads the seven columns of the base queries by position: 0 to 2 as
/// texts, 3 to 6 as integers. A value of another storage class fails with
/// the database layer's text.
Result<KnowledgeBase> map_base_row(const sqlite::Statement& row);

/// The base as an object with camelCase keys in field order.
json serialize_base(const KnowledgeBase& base);

/// The default base still carrying seeded texts (either language, in any
/// combination) gets the seeded pair of the interface language; every other
/// base, and a default base the user's texts replaced, comes back unchanged.
KnowledgeBase localize_default_base(KnowledgeBase base, bool is_zh);

}  // namespace knowledge
