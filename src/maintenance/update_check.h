// The update check: fetch the release manifest named by the embedded
// configuration, compare its version with this program's, and remember the
// check time and the version the user dismissed (two settings, nothing in
// memory). The package download runs the same check again before it trusts
// any address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "maintenance/update_manifest.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace update {

inline constexpr std::string_view kDismissedVersionKey = "update.dismissed_version";
inline constexpr std::string_view kLastCheckAtKey = "update.last_check_at";

/// Environment variables that, when set (even to the empty text), replace
/// the embedded `updateManifestUrl` and `releasePublicBaseUrl`: a staging
/// release server, or a local one in tests.
inline constexpr std::string_view kManifestUrlEnv = "VELTRIN_UPDATE_MANIFEST_URL";
inline constexpr std::string_view kReleaseBaseUrlEnv = "VELTRIN_RELEASE_BASE_URL";

/// Whole-request limit of the manifest fetch.
inline constexpr std::chrono::milliseconds kManifestTimeout{20'000};

/// The answer of `check_for_update`; see to_json for the page's form.
struct UpdateCheckResult {
  bool hasUpdate = false;
  std::string currentVersion;
  std::optional<std::string> latestVersion;
  std::optional<std::string> tag;
  std::optional<std::string> notes;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  bool dismissed = false;
  bool checkSkipped = false;
  std::optional<std::string> error;
};

json to_json(const UpdateCheckResult& result);

/// The embedded configuration with the two environment overrides applied.
AppConfig release_config();

/// Where the manifest lives: `updateManifestUrl` trimmed when it is not
/// empty, else `releasePublicBaseUrl` trimmed, without its trailing "/",
/// followed by "/manifest/latest.json". Nothing when neither is given or the
/// address names the documentation placeholder domain.
std::optional<std::string> manifest_address(const AppConfig& config);

/// Steps after a successful fetch: no newer release (both versions parsed
/// and compared) gives the manifest's texts only; a newer one needs the
/// "linux-x86_64" asset, and fails with "No update package found for
/// platform linux-x86_64." without it. `dismissed` compares the manifest's
/// version as written with the stored dismissed text.
Result<UpdateCheckResult> evaluate(const UpdateManifest& manifest, std::string_view current_version,
                                   std::string_view dismissed_version);

/// The whole check. Writes `update.last_check_at` first (under the database
/// lock, released before any request), then fetches the manifest within
/// `timeout`. A network, status or decoding failure is an answer with
/// `error` set (and a WARN entry of the area "update"); the call itself fails
/// only for a poisoned lock, a failed settings write or a newer release
/// without a package for this platform. `addresses` is the rule of the
/// manifest request; the download passes on the same one to the package
/// request, so a public manifest cannot send it to an internal address.
Result<UpdateCheckResult> check_manifest(AppState& state, std::chrono::milliseconds timeout = kManifestTimeout,
                                         const http::AddressRule& addresses = http::AddressRule::user_chosen());

/// Stores `value` under `key` in `app_settings` (insert or replace). Fails
/// with the database's text.
Status save_setting(const sqlite::Connection& connection, std::string_view key, std::string_view value);

/// Remembers the trimmed version as dismissed. Fails with "Update version is
/// required." for a blank one, or with the lock's or database's text.
Status dismiss_update(AppState& state, std::string_view version);

}  // namespace update
