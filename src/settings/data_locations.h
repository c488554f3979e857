// The three places where the user's data lives (the database file, the
// skills folder and the knowledge files folder), as the settings page lists
// them, and opening one of them in the file manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

/// One entry of the list the page shows.
struct DataLocation {
  std::string kind;  // "database", "skills" or "knowledge"
  std::string label;
  std::string path;  // display text of the path
  bool enabled = true;
  bool editable = false;
  std::string description;
  std::string storageMode;  // "sqlite" or "directory"
  /// The real path behind `path`; not part of the JSON.
  std::filesystem::path target;
};

namespace settings {

/// The fixed answer for a kind that is not in the list; English in both
/// interface languages.
inline constexpr const char* kDataLocationMissing = "Could not find the matching data location.";

/// Creates the default folders (skills, recorded in "skills_dir", and
/// knowledge), then lists database, skills and knowledge with labels and
/// descriptions in the interface language. Holds the database lock
/// throughout. Fails with the poisoned-lock text or a folder or setting
/// error text.
Result<std::vector<DataLocation>> build_data_locations(AppState& state);

json data_location_to_json(const DataLocation& location);

/// Builds the list (so the folders exist), finds the entry whose kind equals
/// `kind` exactly and starts the desktop opener on its folder (the
/// database's parent folder), without waiting for it. Fails with
/// kDataLocationMissing, the list's error, or the start error.
Status open_data_location(AppState& state, std::string_view kind);

}  // namespace settings
