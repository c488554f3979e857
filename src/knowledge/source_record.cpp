// Knowledge-source records: input reader, row reader, loader, key stripping
// and JSON form.
#include "knowledge/source_record.h"

#include <utility>

#include "platform/sqlite.h"

namespace knowledge {

Result<KnowledgeSourceInput> read_source_input(const json& value) {
  // The values are taken over as sent: a blank name or a `topK` of 500 passes here, and the rules
  // in `validate_source_input` and the clamp functions apply separately.
  TRY(jsonx::require_object(value, "KnowledgeSourceInput"));
  KnowledgeSourceInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.description = TRY(jsonx::require_string(value, "description"));
  input.source_type = TRY(jsonx::require_string(value, "sourceType"));
  input.enabled = TRY(jsonx::require_bool(value, "enabled"));
  input.retrieval_mode = TRY(jsonx::require_string(value, "retrievalMode"));
  input.config_json = TRY(jsonx::require_string(value, "configJson"));
  input.timeout_ms = TRY(jsonx::require_int64(value, "timeoutMs"));
  input.top_k = TRY(jsonx::require_int64(value, "topK"));
  return input;
}

Result<KnowledgeSource> map_source_row(const sqlite::Statement& row) {
  // The positions follow `kSourceColumns`. Changing the order there without changing it here would
  // put texts into the wrong fields without an error.
  KnowledgeSource source;
  source.id = TRY(row.checked_text(0));
  source.name = TRY(row.checked_text(1));
  source.description = TRY(row.checked_text(2));
  source.source_type = TRY(row.checked_text(3));
  source.enabled = TRY(row.checked_int(4)) == 1;
  source.retrieval_mode = TRY(row.checked_text(5));
  source.config_json = TRY(row.checked_text(6));
  source.timeout_ms = TRY(row.checked_int(7));
  source.top_k = TRY(row.checked_int(8));
  source.created_at = TRY(row.checked_int(9));
  source.updated_at = TRY(row.checked_int(10));
  return source;
}

Result<KnowledgeSource> load_source(const sqlite::Connection& connection, std::string_view id) {
  // Only the constant column list is joined into the statement; the id is bound as a parameter.
  auto stmt = TRY(connection.prepare(std::string("SELECT ") + kSourceColumns + " FROM knowledge_sources WHERE id = ?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return fail(sqlite::kNoRows);
  return map_source_row(stmt);
}

KnowledgeSource strip_api_key(KnowledgeSource source) {
  auto parsed = jsonx::parse(source.config_json);
  // The key cannot be taken out of a text that cannot be read as an object, so the whole text is
  // dropped rather than passed on with a key in it.
  if (!parsed.ok() || !parsed->is_object()) {
    source.config_json = "{}";
    return source;
  }
  sorted_json config = jsonx::sorted(parsed.value());
  // Erasing a missing key does nothing. Only the top level is touched; values under "headers" stay
  // as they are.
  config.erase("apiKey");
  source.config_json = jsonx::dump(config);
  return source;
}

// The configuration is copied as it stands, so a record with a key must go through `strip_api_key`
// first.
json source_to_json(const KnowledgeSource& source) {
  json out = json::object();
  out["id"] = source.id;
  out["name"] = source.name;
  out["description"] = source.description;
  out["sourceType"] = source.source_type;
  out["enabled"] = source.enabled;
  out["retrievalMode"] = source.retrieval_mode;
  out["configJson"] = source.config_json;
  out["timeoutMs"] = source.timeout_ms;
  out["topK"] = source.top_k;
  out["createdAt"] = source.created_at;
  out["updatedAt"] = source.updated_at;
  return out;
}

}  // namespace knowledge
