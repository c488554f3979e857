// The status record of the local recogniser that the page polls, the one
// process-wide download slot it reports on, and the warm-up check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/lock.h"

struct AppState;

namespace voice::sherpa {

struct SherpaStatus {
  bool enabled = true;
  bool ready = false;
  bool downloading = false;
  bool runtimeReady = false;
  std::string modelTier = "standard";
  uint64_t diskBytes = 0;
  bool platformSupported = true;
  std::optional<std::string> error;
  // The SHA-256 of the archives that were unpacked (runtime, stored tier):
  // most have no pinned digest, so the user compares them with the publisher's.
  std::optional<std::string> runtimeSha256;
  std::optional<std::string> modelSha256;
};

json to_json(const SherpaStatus& status);

/// The cancel flag of the running download, or null while none runs. Where
/// both are taken, the database lock comes first and this slot second.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
PoisonableMutex<CancelFlag>& download_slot();

/// Reads the stored tier and the markers under the database lock (held for
/// the whole read, the size walk included). Never fails: a poisoned lock is
/// reported in `error` with the other fields at their defaults.
SherpaStatus read_status(AppState& state, bool include_disk_bytes);

/// The status; when ready, also confirms that the model files and the
/// recogniser program can be found (their errors are dropped) and reads the
/// status again.
SherpaStatus warmup(AppState& state);

}  // namespace voice::sherpa
