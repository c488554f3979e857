// The interface's presentation choices kept in the settings table: the run
// view mode ("normal" or "expert") and three layout flags. The program only
// stores, normalises and returns them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

/// Three layout flags; each reads as true when it was never stored.
struct UiPreferences {
  bool railCollapsed = true;
  bool advancedNavExpanded = true;
  bool runProgressCollapsed = true;
};

namespace settings {

/// One stored flag: "1" or "true" give true, "0" or "false" false (trimmed,
/// exactly these lower-case texts); any other text, a missing key or a
/// failed read give nullopt. Takes no lock: the caller holds the connection.
std::optional<bool> read_ui_flag(const sqlite::Connection& connection, std::string_view key);

/// "expert" when the trimmed text is exactly "expert", else "normal".
std::string normalize_run_view_mode(std::string_view mode);

/// Reads the argument "preferences": an object with the three keys present
/// and boolean (other keys ignored), or an array of the three booleans in
/// declared order. Fails naming the field.
Result<UiPreferences> read_ui_preferences(const json& value);

json ui_preferences_to_json(const UiPreferences& preferences);

/// The three flags as stored, unset ones true.
UiPreferences load_ui_preferences(const sqlite::Connection& connection);

/// Writes the three flags as "1"/"0" in declared order; the first failing
/// write ends it with its error text (earlier writes stay).
Status store_ui_preferences(const sqlite::Connection& connection, const UiPreferences& preferences);

/// The stored run view mode, normalised; "normal" when unset.
std::string load_run_view_mode(const sqlite::Connection& connection);

/// Normalises and stores the mode; returns what was stored.
Result<std::string> store_run_view_mode(const sqlite::Connection& connection, std::string_view mode);

}  // namespace settings
