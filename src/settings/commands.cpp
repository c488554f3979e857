// Handlers of the settings commands; each holds the database lock for all of
// its SQL, and the opener starts only after the lock is released.
#include "settings/commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "settings/data_locations.h"
#include "settings/ui_language.h"
#include "settings/ui_preferences.h"

namespace settings {

namespace {

Result<json> get_run_view_mode(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return json(load_run_view_mode(*db));
}

Result<json> save_run_view_mode(const app::Call& call) {
  const std::string& mode = call.args.text("mode");
  auto db = TRY(call.state->db.lock());
  return json(TRY(store_run_view_mode(*db, mode)));
}

Result<json> get_ui_preferences(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return ui_preferences_to_json(load_ui_preferences(*db));
}

Result<json> save_ui_preferences(const app::Call& call) {
  auto preferences = TRY(read_ui_preferences(call.args.input("preferences")));
  auto db = TRY(call.state->db.lock());
  TRY(store_ui_preferences(*db, preferences));
  return ui_preferences_to_json(load_ui_preferences(*db));
}

Result<json> get_ui_language(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  auto language = TRY(load_ui_language(*db));
  return jsonx::or_null(language);
}

Result<json> save_ui_language(const app::Call& call) {
  const std::string& language = call.args.text("language");
  auto resolved = call.args.opt_text("resolvedLanguage");
  auto db = TRY(call.state->db.lock());
  return json(TRY(store_ui_language(*db, language, resolved)));
}

Result<json> get_data_locations(const app::Call& call) {
  auto locations = TRY(build_data_locations(*call.state));
  json out = json::array();
  for (const auto& location : locations) out.push_back(data_location_to_json(location));
  return out;
}

Result<json> open_data_location_command(const app::Call& call) {
  TRY(open_data_location(*call.state, call.args.text("kind")));
  return json(nullptr);
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_input_reader("UiPreferences", [](const json& value) -> Status {
    TRY(read_ui_preferences(value));
    return {};
  });
  table.set_handler("get_run_view_mode", get_run_view_mode);
  table.set_handler("save_run_view_mode", save_run_view_mode);
  table.set_handler("get_ui_preferences", get_ui_preferences);
  table.set_handler("save_ui_preferences", save_ui_preferences);
  table.set_handler("get_ui_language", get_ui_language);
  table.set_handler("save_ui_language", save_ui_language);
  table.set_handler("get_data_locations", get_data_locations);
  table.set_handler("open_data_location", open_data_location_command);
}

}  // namespace settings
