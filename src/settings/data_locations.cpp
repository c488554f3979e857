// Listing and opening the data locations.
#include "settings/data_locations.h"

#include <system_error>

#include "app/app_config.h"
#include "app/app_state.h"
#include "db/settings_store.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/dirs.h"
#include "opener/opener.h"
#include "platform/paths.h"
#include "settings/data_dirs.h"

namespace settings {

namespace {

std::string text_of(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

DataLocation directory_entry(std::string kind, std::string label, std::filesystem::path target,
                             std::string description) {
  DataLocation entry;
  entry.kind = std::move(kind);
  entry.label = std::move(label);
  entry.path = paths::display(target);
  entry.description = std::move(description);
  entry.storageMode = "directory";
  entry.target = std::move(target);
  return entry;
}

}  // namespace

Result<std::vector<DataLocation>> build_data_locations(AppState& state) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  TRY(data_dirs::ensure_default_dirs(state.data_dir_path, *db));
  const std::filesystem::path knowledge_dir = TRY(knowledge::ensure_knowledge_dirs(state.data_dir_path));
  const std::filesystem::path skills_dir =
      get_app_setting(*db, "skills_dir").value_or((state.data_dir_path / "skills").string());
  const AppConfig config = app_config::load();

  std::vector<DataLocation> locations;
  DataLocation database;
  database.kind = "database";
  database.label = config.appName + " " + text_of(is_zh, "settings.data.databaseLabel");
  database.path = state.db_path;
  database.description = text_of(is_zh, "settings.data.databaseDescription");
  database.storageMode = "sqlite";
  database.target = state.db_file;
  locations.push_back(std::move(database));
  locations.push_back(directory_entry("skills", text_of(is_zh, "settings.data.skillsLabel"), skills_dir,
                                      text_of(is_zh, "settings.data.skillsDescription")));
  locations.push_back(directory_entry("knowledge", text_of(is_zh, "settings.data.knowledgeLabel"), knowledge_dir,
                                      text_of(is_zh, "settings.data.knowledgeDescription")));
  return locations;
}

json data_location_to_json(const DataLocation& location) {
  json out = json::object();
  out["kind"] = location.kind;
  out["label"] = location.label;
  out["path"] = location.path;
  out["enabled"] = location.enabled;
  out["editable"] = location.editable;
  out["description"] = location.description;
  out["storageMode"] = location.storageMode;
  return out;
}

Status open_data_location(AppState& state, std::string_view kind) {
  auto locations = TRY(build_data_locations(state));
  for (const auto& location : locations) {
    if (location.kind != kind) continue;
    std::filesystem::path folder = location.target;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(folder, ignored)) folder = folder.parent_path();
    return opener::reveal_folder(folder);
  }
  return fail(kDataLocationMissing);
}

}  // namespace settings
