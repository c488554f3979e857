// The page's settings commands: active model settings, run view mode and
// layout preferences, interface language and data locations.
#pragma once

namespace app {
class CommandTable;
}

namespace settings {

/// Installs the handlers of get/save_model_settings, get/save_run_view_mode,
/// get/save_ui_preferences, get/save_ui_language, get_data_locations and
/// open_data_location, and the readers of ModelSettings and UiPreferences.
void register_commands(app::CommandTable& table);

}  // namespace settings
