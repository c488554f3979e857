// Sealing and opening model API keys through the install's secret store.
#include "settings/api_keys.h"

#include "logs/log.h"
#include "platform/secret_store.h"
#include "platform/sqlite.h"

namespace settings {

Result<std::string> seal_api_key(const sqlite::Connection& connection, std::string_view plaintext) {
  if (plaintext.empty()) return std::string();
  auto store = TRY(secrets::for_connection(connection));
  return store->seal(plaintext);
}

Result<std::string> open_api_key(const sqlite::Connection& connection, std::string_view stored) {
  if (!secrets::SecretStore::is_sealed(stored)) return std::string(stored);
  auto store = TRY(secrets::for_connection(connection));
  return store->open(stored);
}

std::string open_api_key_or_empty(const sqlite::Connection& connection, std::string_view stored, bool* lost) {
  auto opened = open_api_key(connection, stored);
  if (lost != nullptr) *lost = !opened.ok();
  if (opened.ok()) return opened.take_value();
  logs::warn("boot", "a stored API key could not be opened: " + opened.error());
  return {};
}

std::string resolve_submitted_key(std::string_view submitted, std::string_view stored_plaintext) {
  if (secrets::is_mask_of(submitted, stored_plaintext)) return std::string(stored_plaintext);
  return std::string(submitted);
}

}  // namespace settings
