// Provider list operations and the keep-a-default rule.
#include "models/provider_store.h"

#include <string>

#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "settings/api_keys.h"
#include "settings/base_url_credentials.h"

namespace settings {

namespace {

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

Status clear_default_marks(const sqlite::Connection& connection) {
  TRY(connection.execute("UPDATE model_providers SET is_default = 0"));
  return {};
}

/// Whether the active provider (the marked row) can answer nobody: it has no
/// key, or its key no longer opens. Without a marked row, false: the
/// keep-a-default rule picks one.
Result<bool> active_provider_has_no_key(const sqlite::Connection& connection) {
  auto stored = TRY(connection.query_optional("SELECT api_key FROM model_providers WHERE is_default = 1 LIMIT 1",
                                              [](const sqlite::Statement& row) { return row.column_text(0); }));
  if (!stored) return false;
  return open_api_key_or_empty(connection, *stored).empty();
}

}  // namespace

Status ensure_default_provider(const sqlite::Connection& connection) {
  int64_t marked = TRY(connection.query_int("SELECT COUNT(*) FROM model_providers WHERE is_default = 1"));
  if (marked != 0) return {};
  auto newest = connection.query_row("SELECT id FROM model_providers ORDER BY updated_at DESC LIMIT 1",
                                     [](const sqlite::Statement& row) { return row.column_text(0); });
  if (!newest.ok()) return {};
  TRY(connection.execute("UPDATE model_providers SET is_default = 1 WHERE id = ?1", *newest));
  return {};
}

Result<std::vector<ModelProvider>> list_providers(const sqlite::Connection& connection, bool is_zh) {
  static const std::string sql = "SELECT " + std::string(kProviderColumns) +
                                 " FROM model_providers ORDER BY is_default DESC, created_at DESC";
  auto rows = TRY(connection.query_all(sql, map_provider_row));
  std::vector<ModelProvider> providers;
  providers.reserve(rows.size());
  for (auto& row : rows) {
    ModelProvider provider = TRY(std::move(row));
    provider.name = localize_provider_name(provider.name, is_zh);
    providers.push_back(std::move(provider));
  }
  return providers;
}

Result<ModelProvider> create_provider(const sqlite::Connection& connection, const ModelProviderInput& raw, bool is_zh) {
  ModelProviderInput input = TRY(validate_provider_input(raw, is_zh));
  const int64_t now = util::now_ms();
  const std::string id = ids::new_prefixed_id("provider");
  const std::string sealed_key = TRY(seal_api_key(connection, input.apiKey));
  const std::string sealed_url = TRY(seal_base_url(connection, input.baseUrl));
  // A provider added with a key while the active one has none (the seeded
  // row on a first start) becomes the active one: otherwise every reply
  // fails over a provider the user never set up, and the answer shows it.
  if (!input.isDefault && !input.apiKey.empty() && TRY(active_provider_has_no_key(connection))) {
    input.isDefault = true;
  }
  if (input.isDefault) TRY(clear_default_marks(connection));
  TRY(connection.execute(
      "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
      "capabilities_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}', ?8, ?9)",
      id, input.name, sealed_url, sealed_key, input.model, input.temperature, input.isDefault, now, now));
  TRY(ensure_default_provider(connection));
  return get_provider_by_id(connection, id);
}

Result<ModelProvider> update_provider(const sqlite::Connection& connection, std::string_view id,
                                      const ModelProviderInput& raw, bool is_zh) {
  ModelProviderInput input = TRY(validate_provider_input(raw, is_zh));
  // Looked up before anything is written: an unknown id must not clear the
  // default marks of the rows that do exist.
  auto existing = get_provider_by_id(connection, id);
  if (!existing.ok()) {
    if (existing.error() == sqlite::kNoRows) return catalogue_error(is_zh, "settings.provider.updateMissing");
    return existing.take_error();
  }
  const std::string stored_key = open_api_key_or_empty(connection, existing->apiKey);
  const std::string key = resolve_submitted_key(input.apiKey, stored_key);
  const std::string sealed_key = TRY(seal_api_key(connection, key));
  const std::string stored_url = open_base_url_or_bare(connection, existing->baseUrl);
  const std::string url = resolve_submitted_base_url(input.baseUrl, stored_url);
  const std::string sealed_url = TRY(seal_base_url(connection, url));
  // The probe's findings describe the endpoint, key and model. A save that
  // keeps all three (a new name, temperature or default mark) keeps them,
  // since nothing re-probes on its own and transcription reads them.
  const bool same_endpoint = url == stored_url && key == stored_key && input.model == existing->model;
  if (input.isDefault) TRY(clear_default_marks(connection));
  int64_t changed = TRY(connection.execute(
      "UPDATE model_providers SET name = ?2, base_url = ?3, api_key = ?4, model = ?5, temperature = ?6, "
      "is_default = ?7, capabilities_json = CASE WHEN ?9 THEN capabilities_json ELSE '{}' END, updated_at = ?8 "
      "WHERE id = ?1",
      id, input.name, sealed_url, sealed_key, input.model, input.temperature, input.isDefault, util::now_ms(),
      same_endpoint));
  if (changed == 0) return catalogue_error(is_zh, "settings.provider.updateMissing");
  TRY(ensure_default_provider(connection));
  return get_provider_by_id(connection, id);
}

Status delete_provider(const sqlite::Connection& connection, std::string_view id, bool is_zh) {
  int64_t count = TRY(connection.query_int("SELECT COUNT(*) FROM model_providers"));
  if (count < 2) return catalogue_error(is_zh, "settings.provider.deleteNeedOne");
  int64_t deleted = TRY(connection.execute("DELETE FROM model_providers WHERE id = ?1", id));
  if (deleted == 0) return catalogue_error(is_zh, "settings.provider.deleteMissing");
  return ensure_default_provider(connection);
}

}  // namespace settings
