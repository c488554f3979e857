// The product's identity and fixed locations, compiled in as "app.config.json"
// and parsed anew on every call; nothing of it can change at run time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

/// The fields of the embedded configuration that the program reads.
struct AppConfig {
  std::string appName;
  std::string version;
  std::string identifier;
  std::string databaseFileName;
  std::optional<std::string> releasePublicBaseUrl;
  std::optional<std::string> updateManifestUrl;
};

namespace app_config {

/// The compiled-in document, byte for byte.
std::string_view embedded_text();

/// Reads a configuration document. It must be one JSON object (white space
/// around it allowed); the four required keys must be texts, the two URLs texts
/// or null, other keys are skipped. Fails naming a missing field, a field of
/// the wrong type, a repeated key, or the JSON syntax error.
Result<AppConfig> parse(std::string_view text);

/// parse, but a failure ends the process with "app.config.json must be valid"
/// and the error: a broken document is a build fault, not a run-time state.
AppConfig parse_or_exit(std::string_view text);

/// The embedded configuration; cannot fail in a correct build.
AppConfig load();

/// The application data directory: the XDG data directory (XDG_DATA_HOME
/// when absolute, else HOME/.local/share, else the user database's home)
/// joined with `identifier`. Fails with "unknown path" when there is none.
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);

}  // namespace app_config
