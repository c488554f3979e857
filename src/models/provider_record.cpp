// Row reader, JSON writer, display-name rule and lookup of provider records.
#include "models/provider_record.h"

#include <string>

#include "platform/secret_store.h"
#include "platform/sqlite.h"
#include "settings/api_keys.h"
#include "settings/base_url_credentials.h"

namespace settings {

namespace {

// Moves provider records between the table, memory and the page. get_provider_by_id selects a row
// that map_provider_row turns into a record with its key still sealed. for_page then swaps in
// masked values, and serialize_provider writes whatever the record holds, so for_page has to run
// first for anything the page receives.
constexpr std::string_view kSeededNameZh = "默认供应商";
constexpr std::string_view kSeededNameEn = "Default Provider";

}  // namespace

Result<ModelProvider> map_provider_row(const sqlite::Statement& row) {
  ModelProvider provider;
  // The indexes follow the order of kProviderColumns; a column added or moved there must be
  // changed here too.
  provider.id = TRY(row.checked_text(0));
  provider.name = TRY(row.checked_text(1));
  provider.baseUrl = TRY(row.checked_text(2));
  provider.apiKey = TRY(row.checked_text(3));
  provider.model = TRY(row.checked_text(4));
  provider.temperature = TRY(row.checked_real(5));
  // Only a stored 1 counts as the default mark; any other integer reads as false.
  provider.isDefault = TRY(row.checked_int(6)) == 1;
  provider.capabilities = capabilities::parse_capabilities_json(TRY(row.checked_text(7)));
  provider.createdAt = TRY(row.checked_int(8));
  provider.updatedAt = TRY(row.checked_int(9));
  return provider;
}

json serialize_provider(const ModelProvider& provider) {
  json out = json::object();
  out["id"] = provider.id;
  out["name"] = provider.name;
  out["baseUrl"] = provider.baseUrl;
  out["apiKey"] = provider.apiKey;
  out["model"] = provider.model;
  out["temperature"] = provider.temperature;
  out["isDefault"] = provider.isDefault;
  out["capabilities"] = capabilities::to_json(provider.capabilities);
  out["createdAt"] = provider.createdAt;
  out["updatedAt"] = provider.updatedAt;
  return out;
}

std::string localize_provider_name(std::string_view name, bool is_zh) {
  // Either seeded name matches whatever the current language, so switching the interface language
  // also translates a name stored in the other one.
  if (name == kSeededNameZh || name == kSeededNameEn) return std::string(is_zh ? kSeededNameZh : kSeededNameEn);
  return std::string(name);
}

Result<ModelProvider> get_provider_by_id(const sqlite::Connection& connection, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(kProviderColumns) + " FROM model_providers WHERE id = ?1";
  return TRY(connection.query_row(sql, map_provider_row, id));
}

ModelProvider for_page(const sqlite::Connection& connection, ModelProvider provider) {
  // The key is opened before masking, because a mask of the sealed text would show pieces of the
  // sealed form instead of the key's own.
  provider.apiKey = secrets::mask(open_api_key_or_empty(connection, provider.apiKey));
  provider.baseUrl = mask_base_url(provider.baseUrl);
  return provider;
}

}  // namespace settings
