// The embedded configuration document and its strict reader.
#include "app/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dirs.h"
#include "platform/json.h"

namespace app_config {

namespace {

// Holds the application's settings as JSON text compiled into the program and turns such text into
// an AppConfig. Loading passes the embedded text through the strict parser and aborts the process
// if it is rejected, while direct callers of the parser get the error back. Resolving the data
// folder is independent of the document and works from whatever identifier it is given.
constexpr std::string_view kDocument = R"json({
  "appName": "Veltrin",
  "appSubtitle": "你的智能体工作台",
  "packageName": "veltrin",
  "version": "0.6.0",
  "buildNumber": "1",
  "identifier": "app.veltrin.desktop",
  "description": "A cross-platform desktop conversational agent workspace.",
  "authors": [
    "Veltrin Team"
  ],
  "databaseFileName": "veltrin.db",
  "artifactName": "veltrin",
  "releasePublicBaseUrl": "https://releases.veltrin.app",
  "releaseBucket": "veltrin",
  "updateManifestUrl": "https://releases.veltrin.app/manifest/latest.json",
  "userGuideUrl": "https://veltrin.app/guide"
}
)json";

}  // namespace

std::string_view embedded_text() { return kDocument; }

Result<AppConfig> parse(std::string_view text) {
  json document = TRY(jsonx::parse_unique_keys(text));
  // Each TRY returns the first error at once, so a partly filled config never reaches the caller.
  TRY(jsonx::require_object(document, "AppConfig"));
  AppConfig config;
  config.appName = TRY(jsonx::require_string(document, "appName"));
  config.version = TRY(jsonx::require_string(document, "version"));
  config.identifier = TRY(jsonx::require_string(document, "identifier"));
  config.databaseFileName = TRY(jsonx::require_string(document, "databaseFileName"));
  config.releasePublicBaseUrl = TRY(jsonx::optional_string(document, "releasePublicBaseUrl"));
  config.updateManifestUrl = TRY(jsonx::optional_string(document, "updateManifestUrl"));
  return config;
}

AppConfig parse_or_exit(std::string_view text) {
  auto config = parse(text);
  if (config.ok()) return std::move(config).value();
  std::fprintf(stderr, "app.config.json must be valid: %s\n", config.error().c_str());
  std::fflush(stderr);
  std::abort();
}

AppConfig load() { return parse_or_exit(kDocument); }

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  auto base = dirs::xdg_data_home();
  if (!base) return fail("unknown path");
  return *base / std::string(identifier);
}

}  // namespace app_config
