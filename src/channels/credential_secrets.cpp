// Sealing, opening and masking of channel credentials.
#include "channels/credential_secrets.h"

#include <functional>

#include "platform/json.h"
#include "platform/secret_names.h"
#include "platform/secret_store.h"
#include "platform/text.h"

namespace channels {

namespace {

/// The object that holds the credentials: "credentials" when it is an
/// object, else the configuration itself (flat configurations).
sorted_json* credentials_of(sorted_json& config) {
  // The result points into config, so changes made through it edit the caller's object in place;
  // config must outlive it.
  if (!config.is_object()) return nullptr;
  auto it = config.find("credentials");
  if (it != config.end() && it->is_object()) return &*it;
  return &config;
}

Result<sorted_json> parse_object(std::string_view text) {
  auto trimmed = text::trim(text);
  // Blank text counts as an empty object. Other valid JSON, such as an array, also parses here, so
  // callers that need an object test for it themselves.
  auto parsed = jsonx::parse(trimmed.empty() ? "{}" : trimmed);
  if (!parsed.ok()) return parsed.take_error();
  return jsonx::sorted(parsed.value());
}

/// Applies `change` to every secret text value of the credentials, and with
/// `sealed_too` also to every sealed one whatever its name (a value sealed
/// under an earlier, wider reading of the names still opens).
Status for_each_secret(sorted_json& config, const std::function<Status(const std::string&, std::string&)>& change,
                       bool sealed_too = false) {
  sorted_json* creds = credentials_of(config);
  if (creds == nullptr) return {};
  for (auto& [key, value] : creds->items()) {
    if (!value.is_string()) continue;
    const bool sealed = secrets::SecretStore::is_sealed(value.get_ref<const std::string&>());
    if (!is_secret_credential_key(key) && !(sealed_too && sealed)) continue;
    // The change works on a copy that is written back only when it succeeds. A failure stops the
    // loop with earlier values already changed, so callers that pass the failure on drop the whole
    // config.
    auto text = value.get<std::string>();
    TRY(change(key, text));
    value = text;
  }
  return {};
}

bool has_sealed(sorted_json& config) {
  bool found = false;
  (void)for_each_secret(config, [&](const std::string&, std::string& v) {
    found = found || secrets::SecretStore::is_sealed(v);
    return Status{};
  }, true);
  return found;
}

}  // namespace

bool is_secret_credential_key(std::string_view key) { return secrets::is_secret_name(key); }

// Each secret value takes one of three paths: empty or already sealed text stays as it is, a mask
// of the previous secret brings that secret back, and anything else is sealed as new.
Result<std::string> seal_config_json(const sqlite::Connection& connection, std::string_view normalized,
                                     std::string_view previous_stored) {
  auto config = TRY(parse_object(normalized));
  auto store = TRY(secrets::for_connection(connection));
  sorted_json previous = sorted_json::object();
  // Previous text that does not parse leaves an empty object, so no mask can match and the new
  // values are sealed as typed.
  if (auto parsed = parse_object(previous_stored); parsed.ok()) previous = parsed.take_value();
  sorted_json* previous_creds = credentials_of(previous);
  TRY(for_each_secret(config, [&](const std::string& key, std::string& value) -> Status {
    if (value.empty() || secrets::SecretStore::is_sealed(value)) return {};
    if (previous_creds != nullptr) {
      auto it = previous_creds->find(key);
      if (it != previous_creds->end() && it->is_string()) {
        auto stored = it->get<std::string>();
        // A previous secret that no longer opens has no mask to match.
        auto plain = store->open(stored);
        // The mask test must come before the sealing below, or the mask text itself would be
        // stored in place of the secret. A previous value already sealed is reused as it stands;
        // one stored in clear text is sealed now.
        if (plain.ok() && secrets::is_mask_of(value, plain.value())) {
          value = secrets::SecretStore::is_sealed(stored) ? stored : TRY(store->seal(plain.value()));
          return {};
        }
      }
    }
    value = TRY(store->seal(value));
    return {};
  }));
  return jsonx::dump(config);
}

Result<std::string> open_config_json(const sqlite::Connection& connection, std::string_view stored) {
  auto config = parse_object(stored);
  // Returns before the secret store is asked for, so a config with nothing sealed opens even when
  // the store cannot be loaded, and its text keeps its exact bytes instead of being written out
  // anew.
  if (!config.ok() || !config->is_object() || !has_sealed(config.value())) return std::string(stored);
  auto store = TRY(secrets::for_connection(connection));
  TRY(for_each_secret(config.value(), [&](const std::string&, std::string& value) -> Status {
    // The walk also visits clear text under secret names, which must pass through unchanged.
    if (secrets::SecretStore::is_sealed(value)) value = TRY(store->open(value));
    return {};
  }, true));
  return jsonx::dump(config.value());
}

std::string open_config_json_or_blank(const sqlite::Connection& connection, std::string_view stored) {
  auto config = parse_object(stored);
  if (!config.ok() || !config->is_object() || !has_sealed(config.value())) return std::string(stored);
  // The store's failure is kept, not returned: each sealed value then becomes empty while the
  // other fields still reach the form.
  auto store = secrets::for_connection(connection);
  (void)for_each_secret(config.value(), [&](const std::string&, std::string& value) {
    if (!secrets::SecretStore::is_sealed(value)) return Status{};
    auto opened = store.ok() ? store.value()->open(value) : Result<std::string>(fail("no secret store"));
    value = opened.ok() ? opened.take_value() : std::string();
    return Status{};
  }, true);
  return jsonx::dump(config.value());
}

// Expects text whose secrets were opened first, since the mask is made from the value found.
// Without the sealed_too flag, only values under secret names are masked.
std::string page_config_json(std::string_view opened) {
  auto config = parse_object(opened);
  if (!config.ok() || !config->is_object()) return std::string(opened);
  (void)for_each_secret(config.value(), [](const std::string&, std::string& value) {
    value = secrets::mask(value);
    return Status{};
  });
  return jsonx::dump(config.value());
}

}  // namespace channels
