// The update check and the dismissal of one offered version.
#include "maintenance/update_check.h"

#include <string>

#include "app/app_state.h"
#include "db/settings_store.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace update {

namespace {

/// RFC 2606 keeps this domain for documentation; a configuration that still
/// names it was never pointed at a real release server.
constexpr std::string_view kPlaceholderDomain = "example.com";
constexpr std::string_view kManifestPath = "/manifest/latest.json";

UpdateCheckResult base_result(std::string current_version) {
  UpdateCheckResult result;
  result.currentVersion = std::move(current_version);
  return result;
}

/// Reads the dismissed version and stamps the check time under one hold of
/// the lock; the dismissed text is "" when it cannot be read.
Result<std::string> stamp_check(AppState& state) {
  auto db = TRY(state.db.lock());
  std::string dismissed = settings::get_app_setting_or(*db, kDismissedVersionKey, "");
  // The stamp records that a check was started, not that it succeeded: it stays even when the
  // check is then skipped or the fetch fails. A failed write ends the whole check before any
  // request is made.
  TRY(save_setting(*db, kLastCheckAtKey, std::to_string(util::now_ms())));
  return dismissed;
}

/// The manifest from the server, or the failure text the answer carries.
Result<UpdateManifest> fetch_manifest(const AppState& state, const std::string& address,
                                      std::chrono::milliseconds timeout, const http::AddressRule& addresses) {
  if (!state.http_client) return fail("HTTP client is not available");
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.url = address;
  request.total_timeout = timeout;
  request.addresses = addresses;
  auto response = TRY(state.http_client->send(request));
  // Tested before parsing, so an error page is reported by its status and not as a manifest that
  // cannot be decoded.
  if (!response.is_success()) {
    return fail("Update manifest request failed with status " + http::status_text(response.status));
  }
  auto manifest = parse_manifest(response.body);
  if (!manifest.ok()) return http::decode_error(manifest.error());
  return manifest;
}

// Turns a failed fetch into an ordinary answer: the reason goes to the log and into `error`, while
// `hasUpdate` stays false and `latestVersion` stays unset.
UpdateCheckResult fetch_failed(std::string current_version, const std::string& reason) {
  logs::warn("update", "manifest fetch failed: " + reason);
  auto result = base_result(std::move(current_version));
  result.error = reason;
  return result;
}

}  // namespace

// All eleven keys are written on each call, whether or not the optional behind a key holds a
// value.
json to_json(const UpdateCheckResult& result) {
  json out = json::object();
  out["hasUpdate"] = result.hasUpdate;
  out["currentVersion"] = result.currentVersion;
  out["latestVersion"] = jsonx::or_null(result.latestVersion);
  out["tag"] = jsonx::or_null(result.tag);
  out["notes"] = jsonx::or_null(result.notes);
  out["downloadUrl"] = jsonx::or_null(result.downloadUrl);
  out["sha256"] = jsonx::or_null(result.sha256);
  out["size"] = jsonx::or_null(result.size);
  out["dismissed"] = result.dismissed;
  out["checkSkipped"] = result.checkSkipped;
  out["error"] = jsonx::or_null(result.error);
  return out;
}

AppConfig release_config() {
  AppConfig config = app_config::load();
  // An override set to the empty text still replaces the embedded value. An empty manifest address
  // makes manifest_address fall back to the release base, and when both are empty the check is
  // skipped.
  if (auto manifest = env::get(kManifestUrlEnv)) config.updateManifestUrl = *manifest;
  if (auto base = env::get(kReleaseBaseUrlEnv)) config.releasePublicBaseUrl = *base;
  return config;
}

std::optional<std::string> manifest_address(const AppConfig& config) {
  std::string address = text::trim(config.updateManifestUrl.value_or(""));
  if (address.empty()) {
    std::string base = text::trim(config.releasePublicBaseUrl.value_or(""));
    if (base.empty()) return std::nullopt;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The loop above drops every trailing slash, so a base ending in "/rel//" gives an address
    // ending in "/rel/manifest/latest.json" without a doubled slash.
    address = base + std::string(kManifestPath);
  }
  // Looks for the domain anywhere in the chosen address. A manifest address that names it gives
  // nothing at once; the release base is not tried as a second choice.
  if (address.find(kPlaceholderDomain) != std::string::npos) return std::nullopt;
  return address;
}

Result<UpdateCheckResult> evaluate(const UpdateManifest& manifest, std::string_view current_version,
                                   std::string_view dismissed_version) {
  auto result = base_result(std::string(current_version));
  result.latestVersion = manifest.version;
  // The manifest reader stores an absent tag as empty text; leaving the optional unset keeps the
  // two cases from looking like a real tag.
  if (!manifest.tag.empty()) result.tag = manifest.tag;
  result.notes = manifest.notes;
  // This is also the way out when either version cannot be parsed, so an unreadable version means
  // "no update" and not an error. The platform lookup comes later on purpose: a release without a
  // package for this platform matters only when it is newer.
  if (!is_newer(manifest.version, current_version)) return result;

  auto asset = manifest.platforms.find(kPlatformKey);
  if (asset == manifest.platforms.end()) {
    return fail("No update package found for platform " + std::string(kPlatformKey) + ".");
  }
  result.hasUpdate = true;
  result.downloadUrl = asset->second.url;
  result.sha256 = asset->second.sha256;
  if (asset->second.size > 0) result.size = asset->second.size;
  // Only a flag: `hasUpdate` stays true for a dismissed version, so the download can still take
  // it. The texts must match exactly, so "v1.2.3" is not covered by a stored "1.2.3", although
  // both parse to the same triple.
  result.dismissed = manifest.version == dismissed_version;
  return result;
}

Result<UpdateCheckResult> check_manifest(AppState& state, std::chrono::milliseconds timeout,
                                         const http::AddressRule& addresses) {
  std::string current_version = app_config::load().version;
  std::string dismissed = TRY(stamp_check(state));

  auto address = manifest_address(release_config());
  if (!address) {
    // A skipped check is a success without `error` and without a log entry; `checkSkipped` alone
    // sets it apart from being up to date.
    auto skipped = base_result(std::move(current_version));
    skipped.checkSkipped = true;
    return skipped;
  }
  auto manifest = fetch_manifest(state, *address, timeout, addresses);
  if (!manifest.ok()) return fetch_failed(std::move(current_version), manifest.error());
  return evaluate(*manifest, current_version, dismissed);
}

// Takes no lock itself. Both callers in this file pass the connection from a lock guard they still
// hold.
Status save_setting(const sqlite::Connection& connection, std::string_view key, std::string_view value) {
  return settings::upsert_app_setting(connection, key, value);
}

Status dismiss_update(AppState& state, std::string_view version) {
  std::string trimmed = text::trim(version);
  if (trimmed.empty()) return fail("Update version is required.");
  auto db = TRY(state.db.lock());
  // One key holds one version, so each dismissal replaces the one before it.
  return save_setting(*db, kDismissedVersionKey, trimmed);
}

}  // namespace update
