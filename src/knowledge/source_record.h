// External knowledge sources as stored and shown: the record, the input that
// creates or updates one, the row reader and loader, and the JSON form that
// never carries an API key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace knowledge {

/// One row of `knowledge_sources`.
struct KnowledgeSource {
  std::string id;
  std::string name;
  std::string description;
  std::string source_type;     // "http" or "mcp"
  bool enabled = true;
  std::string retrieval_mode;  // "auto", "tool_only", "disabled" or "manual_sync"
  std::string config_json;     // a JSON object's text
  int64_t timeout_ms = 0;
  int64_t top_k = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

/// The editor's fields as sent with a create or an update, before any rule.
struct KnowledgeSourceInput {
  std::string name;
  std::string description;
  std::string source_type;
  bool enabled = true;
  std::string retrieval_mode;
  std::string config_json;
  int64_t timeout_ms = 0;
  int64_t top_k = 0;
};

/// Strict reader of the input object: all eight keys are required (the
/// first missing one in field order is named: "missing field `name`"), no
/// value is converted, and other keys are ignored.
Result<KnowledgeSourceInput> read_source_input(const json& value);

/// The eleven columns every source query selects, in record order.
inline constexpr const char* kSourceColumns =
    "id, name, description, source_type, enabled, retrieval_mode, config_json, timeout_ms, top_k, created_at, "
    "updated_at";

/// Reads the eleven columns by position. `enabled` is true only for a stored
/// 1. A value of another storage class fails with the database layer's text.
Result<KnowledgeSource> map_source_row(const sqlite::Statement& row);

/// The source with this id (used as received), with its stored configuration.
/// No row gives "Query returned no rows"; other failures their database text.
Result<KnowledgeSource> load_source(const sqlite::Connection& connection, std::string_view id);

/// The same record with the top-level "apiKey" removed from its
/// configuration, written back compact with sorted keys; a configuration that
/// is not a JSON object becomes "{}".
KnowledgeSource strip_api_key(KnowledgeSource source);

/// The record as the interface receives it: eleven keys in field order,
/// "configJson" as a string holding JSON text.
json source_to_json(const KnowledgeSource& source);

}  // namespace knowledge
