// Sealing, opening and masking the secret values of MCP environment texts.
#include "mcp/env_secrets.h"

#include <array>

#include "mcp/start_outcomes.h"
#include "platform/secret_names.h"
#include "platform/secret_store.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace mcp {

namespace {

std::optional<sorted_json> parse_object(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  return jsonx::sorted(parsed.value());
}

// The stored env with every value that opens opened and every sealed value
// that does not (sealed under a key this install no longer has) left out: a
// lost secret has no mask the page could send back.
sorted_json opened_or_dropped(const sqlite::Connection& connection, std::string_view stored) {
  auto env = parse_object(stored);
  if (!env) return sorted_json::object();
  std::shared_ptr<const secrets::SecretStore> store;
  bool store_tried = false;
  for (auto it = env->begin(); it != env->end();) {
    if (!it->is_string() || !secrets::SecretStore::is_sealed(it->get_ref<const std::string&>())) {
      ++it;
      continue;
    }
    if (!store_tried) {
      store_tried = true;
      if (auto found = secrets::for_connection(connection); found.ok()) store = found.value();
    }
    auto plaintext = store ? store->open(it->get_ref<const std::string&>()) : Result<std::string>(fail("no store"));
    if (!plaintext.ok()) {
      it = env->erase(it);
      continue;
    }
    *it = plaintext.value();
    ++it;
  }
  return *env;
}

bool is_secret_value(const std::string& name, const sorted_json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() && is_secret_env_name(name);
}

}  // namespace

bool is_secret_env_name(std::string_view name) { return secrets::is_secret_name(name); }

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
  const sorted_json previous = opened_or_dropped(connection, previous_stored);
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
  const sorted_json opened = opened_or_dropped(connection, stored);
  for (auto& [name, value] : env->items()) {
    const bool sealed = value.is_string() && secrets::SecretStore::is_sealed(value.get_ref<const std::string&>());
    if (!is_secret_value(name, value) && !sealed) continue;
    // A value that no longer opens is shown empty, to be typed again; one
    // sealed under a name that no longer counts as a secret is shown as it is.
    auto found = opened.find(name);
    const bool open = found != opened.end() && found->is_string();
    if (!open) {
      value = "";
    } else {
      const std::string& plaintext = found->get_ref<const std::string&>();
      value = is_secret_env_name(name) ? secrets::mask(plaintext) : plaintext;
    }
  }
  return jsonx::dump(*env);
}

json page_server_json(const sqlite::Connection& connection, const McpServer& server) {
  McpServer shown = server;
  shown.env_json = page_env_json(connection, server.env_json);
  json view = write_server_json(shown);
  // The switch stays as the user set it; the list marks a server whose
  // latest start failed.
  auto failure = start_failure(server);
  view["lastStartFailure"] = failure ? json(*failure) : json(nullptr);
  return view;
}

}  // namespace mcp
