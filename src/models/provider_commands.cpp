// Handlers of the provider and active-model commands. Each takes the database lock around
// exactly its SQL; keys leave for the page only masked.
#include "models/provider_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/language.h"
#include "models/connection_test.h"
#include "models/model_settings.h"
#include "models/provider_store.h"
#include "platform/secret_store.h"
#include "settings/base_url_credentials.h"

namespace models {

namespace {

// Answers the page's provider and active-model commands. Handlers that take an input object parse
// it first, lock the database next, and then call the settings functions, whose results become
// JSON. TRY hands the first failure straight back to the caller. Records leave through
// page_provider and active settings through page_settings, so masking happens in just these two
// places. register_commands connects the handlers and input readers to the command table.
json page_provider(const sqlite::Connection& connection, ModelProvider provider) {
  return settings::serialize_provider(settings::for_page(connection, std::move(provider)));
}

Result<json> list_model_providers(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  auto providers = TRY(settings::list_providers(*db, i18n::ui_language_is_zh(*db)));
  json out = json::array();
  // The array keeps the order of the list, default provider first; with no rows the page gets an
  // empty array, not null.
  for (auto& provider : providers) out.push_back(page_provider(*db, std::move(provider)));
  return out;
}

Result<json> create_model_provider(const app::Call& call) {
  // Parsed before the lock, so a malformed object fails without waiting for the database.
  auto input = TRY(settings::read_provider_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  auto created = TRY(settings::create_provider(*db, input, i18n::ui_language_is_zh(*db)));
  return page_provider(*db, std::move(created));
}

Result<json> update_model_provider(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto input = TRY(settings::read_provider_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  auto updated = TRY(settings::update_provider(*db, id, input, i18n::ui_language_is_zh(*db)));
  return page_provider(*db, std::move(updated));
}

Result<json> delete_model_provider(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto db = TRY(call.state->db.lock());
  TRY(settings::delete_provider(*db, id, i18n::ui_language_is_zh(*db)));
  // A deletion has no record to show, so success is JSON null; failures have already returned
  // through TRY.
  return json(nullptr);
}

/// The active settings as the page may see them: the key and the address's
/// credentials masked.
json page_settings(ModelSettings settings) {
  // Works on its own by-value parameter. Both fields must be replaced before the JSON is built,
  // since the writer receives this object.
  settings.apiKey = secrets::mask(settings.apiKey);
  settings.baseUrl = settings::mask_base_url(settings.baseUrl);
  return settings::model_settings_to_json(settings);
}

Result<json> get_model_settings(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return page_settings(settings::load_active_model_settings(*db));
}

Result<json> save_model_settings(const app::Call& call) {
  auto input = TRY(settings::read_model_settings(call.args.input("settings")));
  auto db = TRY(call.state->db.lock());
  return page_settings(TRY(settings::save_model_settings(*db, input)));
}

Result<json> test_model_connection(const app::Call& call) {
  auto settings = TRY(settings::read_model_settings(call.args.input("settings")));
  // Receives the whole state instead of a connection: this handler takes no database lock before
  // starting the test.
  return json(TRY(settings::test_model_connection(*call.state, settings)));
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_input_reader("ModelProviderInput", [](const json& value) -> Status {
    // The parsed value is dropped, so this reader only accepts or rejects the object; the create
    // and update handlers parse it again to get the fields.
    TRY(settings::read_provider_input(value));
    return {};
  });
  table.set_input_reader("ModelSettings", [](const json& value) -> Status {
    TRY(settings::read_model_settings(value));
    return {};
  });
  table.set_handler("get_model_settings", get_model_settings);
  table.set_handler("save_model_settings", save_model_settings);
  table.set_handler("list_model_providers", list_model_providers);
  table.set_handler("create_model_provider", create_model_provider);
  table.set_handler("update_model_provider", update_model_provider);
  table.set_handler("delete_model_provider", delete_model_provider);
  table.set_handler("test_model_connection", test_model_connection);
}

}  // namespace models
