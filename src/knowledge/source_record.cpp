// Knowledge-source records: input reader, row reader, loader, key stripping
// and JSON form.
#include "knowledge/source_record.h"

#include <utility>

#include "platform/sqlite.h"

namespace knowledge {

namespace {

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + jsonx::dump(value);
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

Result<const json*> field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> text_field(const json& object, std::string_view key) {
  const json* value = TRY(field(object, key));
  if (!value->is_string()) return fail("invalid type: " + describe(*value) + ", expected a string");
  return value->get<std::string>();
}

Result<bool> bool_field(const json& object, std::string_view key) {
  const json* value = TRY(field(object, key));
  if (!value->is_boolean()) return fail("invalid type: " + describe(*value) + ", expected a boolean");
  return value->get<bool>();
}

Result<int64_t> int_field(const json& object, std::string_view key) {
  const json* value = TRY(field(object, key));
  if (auto number = jsonx::as_int64(*value)) return *number;
  const char* what = value->is_number_integer() ? "invalid value: " : "invalid type: ";
  return fail(what + describe(*value) + ", expected a signed 64-bit integer");
}

}  // namespace

Result<KnowledgeSourceInput> read_source_input(const json& value) {
  if (!value.is_object()) return fail("invalid type: " + describe(value) + ", expected struct KnowledgeSourceInput");
  KnowledgeSourceInput input;
  input.name = TRY(text_field(value, "name"));
  input.description = TRY(text_field(value, "description"));
  input.source_type = TRY(text_field(value, "sourceType"));
  input.enabled = TRY(bool_field(value, "enabled"));
  input.retrieval_mode = TRY(text_field(value, "retrievalMode"));
  input.config_json = TRY(text_field(value, "configJson"));
  input.timeout_ms = TRY(int_field(value, "timeoutMs"));
  input.top_k = TRY(int_field(value, "topK"));
  return input;
}

Result<KnowledgeSource> map_source_row(const sqlite::Statement& row) {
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
  auto stmt = TRY(connection.prepare(std::string("SELECT ") + kSourceColumns + " FROM knowledge_sources WHERE id = ?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return fail(sqlite::kNoRows);
  return map_source_row(stmt);
}

KnowledgeSource strip_api_key(KnowledgeSource source) {
  auto parsed = jsonx::parse(source.config_json);
  if (!parsed.ok() || !parsed->is_object()) {
    source.config_json = "{}";
    return source;
  }
  sorted_json config = jsonx::sorted(parsed.value());
  config.erase("apiKey");
  source.config_json = jsonx::dump(config);
  return source;
}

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
