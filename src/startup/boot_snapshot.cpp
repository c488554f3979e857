// The start-up snapshot and the status line.
#include "startup/boot_snapshot.h"

#include <algorithm>
#include <optional>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/command.h"
#include "db/settings_store.h"
#include "models/agent_record.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/session_record.h"
#include "settings/ui_preferences.h"
#include "voice/voice_settings.h"

namespace boot {

namespace {

constexpr const char* kRuntimeLine = "GTK 3 + WebKitGTK shell and C++20 core ready";

/// Appends the last-opened session when it is not among the newest; a
/// session that cannot be loaded is left out without a word, since the page
/// falls back to its own choice.
void add_last_session(const sqlite::Connection& connection, std::vector<sessions::SessionRecord>& list,
                      const std::optional<std::string>& stored_id) {
  if (!stored_id) return;
  const std::string id = text::trim(*stored_id);
  // A setting that trims down to nothing counts as no last session, so no lookup is made for it.
  if (id.empty()) return;
  // Without this test a last session already among the newest would appear twice in the page's
  // list.
  const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  if (listed) return;
  auto session = sessions::load_session(connection, id);
  // The extra session goes at the end whatever its age, so the list's last element may stand
  // outside the query's own order.
  if (session.ok()) list.push_back(session.take_value());
}

// Reads the setting, trims it and lets through three exact spellings only. A missing or different
// value becomes JSON null: " en " gives "en", while "EN" or "fr" gives null.
json stored_ui_language(const sqlite::Connection& connection) {
  auto stored = settings::get_app_setting(connection, "ui.language");
  if (!stored) return nullptr;
  std::string choice = text::trim(*stored);
  if (choice == "zh-CN" || choice == "en" || choice == "system") return choice;
  return nullptr;
}

}  // namespace

// Only the two TRY lines can end this early. The settings reads hand back plain values, so a bad
// preference cannot keep the page from its agents and sessions. The stored last session id goes
// out even when add_last_session could not load that session, and as null when the setting is
// absent.
Result<json> build_boot_snapshot(const sqlite::Connection& connection) {
  auto agent_list = TRY(agents::list_agents(connection));
  const auto last_session_id = settings::get_app_setting(connection, "last_session_id");
  auto session_list = TRY(sessions::query_sessions(connection, true));
  add_last_session(connection, session_list, last_session_id);
  json ui_language = stored_ui_language(connection);
  const std::string run_view_mode = settings::load_run_view_mode(connection);
  json preferences = settings::ui_preferences_to_json(settings::load_ui_preferences(connection));
  const voice::VoiceSettings voice_settings = voice::load_voice_settings(connection);
  return json{
      {"agents", agents::serialize_agents(agent_list)},
      {"sessions", sessions::serialize_sessions(session_list)},
      {"uiLanguage", std::move(ui_language)},
      {"runViewMode", run_view_mode},
      {"uiPreferences", std::move(preferences)},
      {"voiceSettings", voice::serialize_voice_settings(voice_settings)},
      {"lastSessionId", jsonx::or_null(last_session_id)},
  };
}

json build_app_status(const std::string& db_path) {
  const AppConfig config = app_config::load();
  return json{
      {"name", config.appName},
      {"version", config.version},
      {"storage", "SQLite: " + db_path},
      {"runtime", kRuntimeLine},
  };
}

Result<json> handle_get_boot_snapshot(const app::Call& call) {
  // The locked handle stays in scope until the snapshot is built, so all its reads happen under
  // one hold of the lock. A lock that cannot be taken becomes the command's error.
  auto db = TRY(call.state->db.lock());
  return build_boot_snapshot(*db);
}

Result<json> handle_app_status(const app::Call& call) { return build_app_status(call.state->db_path); }

}  // namespace boot
