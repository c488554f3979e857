// The embedded configuration document and its strict reader.
#include "app/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json.h"

namespace app_config {

namespace {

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

Result<std::string> required_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string_view embedded_text() { return kDocument; }

Result<AppConfig> parse(std::string_view text) {
  json document = TRY(jsonx::parse_unique_keys(text));
  if (!document.is_object()) return fail("invalid type: expected struct AppConfig");
  AppConfig config;
  config.appName = TRY(required_text(document, "appName"));
  config.version = TRY(required_text(document, "version"));
  config.identifier = TRY(required_text(document, "identifier"));
  config.databaseFileName = TRY(required_text(document, "databaseFileName"));
  config.releasePublicBaseUrl = TRY(optional_text(document, "releasePublicBaseUrl"));
  config.updateManifestUrl = TRY(optional_text(document, "updateManifestUrl"));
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

}  // namespace app_config
