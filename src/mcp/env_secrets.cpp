// Sealing, opening and masking the secret values of MCP environment texts.
#include "mcp/env_secrets.h"

#include <array>

#include "platform/secret_store.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace mcp {

namespace {

constexpr std::array<std::string_view, 7> kSecretNameParts = {"KEY",        "TOKEN", "SECRET", "PASSWORD",
                                                              "PASSWD",     "CREDENTIAL", "AUTH"};

// Shown for a stored value that no longer opens: no trace of it, nothing to
// send back that could pass for it.
constexpr std::string_view kUnreadableMask = "x";

std::optional<sorted_json> parse_object(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  return jsonx::sorted(parsed.value());
}

bool is_secret_value(const std::string& name, const sorted_json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() && is_secret_env_name(name);
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  std::string upper = text::ascii_upper(name);
  for (std::string_view part : kSecretNameParts) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> open_env_json(const sqlite::Connection& connection, std::string_view stored) {
  auto env = parse_object(stored);
  if (!env) return std::string(stored);
  std::shared_ptr<const secrets::SecretStore> store;
  for (auto& [name, value] : env->items()) {
    if (!value.is_string() || !secrets::SecretStore::is_sealed(value.get_ref<const std::string&>())) continue;
    if (!store) store = TRY(secrets::for_connection(connection));
    value = TRY(store->open(value.get_ref<const std::string&>()));
  }
  return jsonx::dump(*env);
}

Result<McpServer> open_server_env(const sqlite::Connection& connection, McpServer server) {
  server.env_json = TRY(open_env_json(connection, server.env_json));
  return server;
}

Result<std::string> seal_env_json(const sqlite::Connection& connection, std::string_view normalized,
                                  std::string_view previous_stored) {
  auto env = parse_object(normalized);
  if (!env) return std::string(normalized);
  auto previous = parse_object(TRY(open_env_json(connection, previous_stored))).value_or(sorted_json::object());
  std::shared_ptr<const secrets::SecretStore> store;
  for (auto& [name, value] : env->items()) {
    if (!is_secret_value(name, value)) continue;
    std::string plaintext = value.get<std::string>();
    auto kept = previous.find(name);
    if (kept != previous.end() && kept->is_string() &&
        secrets::is_mask_of(plaintext, kept->get_ref<const std::string&>())) {
      plaintext = kept->get<std::string>();
    }
    if (!store) store = TRY(secrets::for_connection(connection));
    value = TRY(store->seal(plaintext));
  }
  return jsonx::dump(*env);
}

std::string page_env_json(const sqlite::Connection& connection, std::string_view stored) {
  auto env = parse_object(stored);
  if (!env) return std::string(stored);
  std::shared_ptr<const secrets::SecretStore> store;
  bool store_tried = false;
  for (auto& [name, value] : env->items()) {
    if (!is_secret_value(name, value)) continue;
    const std::string held = value.get<std::string>();
    if (!secrets::SecretStore::is_sealed(held)) {
      value = secrets::mask(held);
      continue;
    }
    if (!store_tried) {
      store_tried = true;
      if (auto found = secrets::for_connection(connection); found.ok()) store = found.value();
    }
    auto plaintext = store ? store->open(held) : Result<std::string>(fail("no secret store"));
    value = secrets::mask(plaintext.ok() ? plaintext.value() : std::string(kUnreadableMask));
  }
  return jsonx::dump(*env);
}

json page_server_json(const sqlite::Connection& connection, const McpServer& server) {
  McpServer shown = server;
  shown.env_json = page_env_json(connection, server.env_json);
  return write_server_json(shown);
}

}  // namespace mcp
