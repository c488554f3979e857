// Download and opening of the update package. The command takes nothing
// from the page: it runs the update check again and fetches what that
// answers.
//
// States of one run, each step ending the run with its error text:
//   checked    the update check offered a newer release with an address,
//              a checksum and a version usable as a file name
//   reused     a package of that version was already in the updates folder
//              and matched the checksum (a package that does not is deleted)
//   fetched    the body went piece by piece into "<package>.part", one
//              progress event per piece
//   verified   the partial file matched the checksum and was renamed into
//              place; a partial file that does not match is deleted, so a
//              package is never opened unverified
//   opened     "xdg-open" was started with the package path
// Nothing is kept in memory between runs; a verified package stays on disk
// and the next run for the same version opens it without downloading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "maintenance/update_check.h"
#include "platform/json.h"
#include "platform/result.h"

class Shell;
struct AppState;

namespace update {

inline constexpr std::string_view kProgressEvent = "update_download_progress";

/// Whole-transfer limit of the package request: connecting, the response
/// and the entire body.
inline constexpr std::chrono::milliseconds kPackageTimeout{1'800'000};

struct DownloadTimeouts {
  std::chrono::milliseconds manifest = kManifestTimeout;
  std::chrono::milliseconds package = kPackageTimeout;
};

/// The payload of `update_download_progress`.
struct DownloadProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;    // the body's exact length when the response states it
  std::optional<uint64_t> percent;  // 0..100 when `total` is known
};

json to_json(const DownloadProgress& progress);

/// downloaded * 100 / total in whole numbers (the product saturating), at
/// most 100; 0 for a total of 0; nothing without a total.
std::optional<uint64_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total);

/// The whole command: check, reuse or download, verify, open. Answers the
/// package path. Fails with the check's error, "No update package is
/// available for download.", "Update package checksum is missing.", "Update
/// version is missing.", "Update version is not a valid file name.", the HTTP
/// client's text, "Update download failed with status <code> <reason>",
/// "Downloaded update failed SHA256 verification." or a system error text.
Result<std::filesystem::path> download_and_open_update(AppState& state, Shell& shell,
                                                       const DownloadTimeouts& timeouts = {});

}  // namespace update
