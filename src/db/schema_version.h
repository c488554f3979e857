// The schema version, kept as decimal text under the setting "schema_version".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace db {

/// The version this build brings every database to.
inline constexpr int64_t kTargetSchemaVersion = 14;

/// A stored version text as a signed 64-bit decimal with an optional sign;
/// anything else (empty, white space, a fraction, out of range) gives 0.
int64_t parse_schema_version(std::string_view text);

/// The stored version; a missing row, a failed read or unparsable text gives 0.
int64_t read_schema_version(const sqlite::Connection& connection);

/// Stores `version` as decimal text. Fails with SQLite's error text.
Status write_schema_version(const sqlite::Connection& connection, int64_t version);

}  // namespace db
