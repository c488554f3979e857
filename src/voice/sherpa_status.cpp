// Status, download slot and warm-up of the local recogniser.
#include "voice/sherpa_status.h"

#include "app/app_state.h"
#include "voice/sherpa_files.h"

namespace voice::sherpa {

// Gathers what is known about the local recogniser into one record. read_status combines the
// stored tier, the marker files, their digests and the download slot; warmup runs it before and
// after a file lookup, and to_json turns the record into an object whose keys match the field
// names.
json to_json(const SherpaStatus& status) {
  json out = json::object();
  out["enabled"] = status.enabled;
  out["ready"] = status.ready;
  out["downloading"] = status.downloading;
  out["runtimeReady"] = status.runtimeReady;
  out["modelTier"] = status.modelTier;
  out["diskBytes"] = status.diskBytes;
  out["platformSupported"] = status.platformSupported;
  out["error"] = jsonx::or_null(status.error);
  out["runtimeSha256"] = jsonx::or_null(status.runtimeSha256);
  out["modelSha256"] = jsonx::or_null(status.modelSha256);
  return out;
}

PoisonableMutex<CancelFlag>& download_slot() {
  static auto* slot = new PoisonableMutex<CancelFlag>();  // lives for the process
  return *slot;
}

SherpaStatus read_status(AppState& state, bool include_disk_bytes) {
  SherpaStatus status;
  auto db = state.db.lock();
  if (!db.ok()) {
    status.error = db.error();
    return status;
  }
  const auto& data_dir = state.data_dir_path;
  status.modelTier = load_model_tier(*db.value());
  const std::filesystem::path runtime = runtime_marker(data_dir);
  const std::filesystem::path model = model_marker(data_dir, status.modelTier);
  status.runtimeReady = marker_exists(runtime);
  // The model counts only together with the runtime: with the runtime alone, runtimeReady is true
  // and ready stays false.
  status.ready = status.runtimeReady && marker_exists(model);
  status.runtimeSha256 = recorded_digest(runtime);
  status.modelSha256 = recorded_digest(model);
  if (include_disk_bytes) status.diskBytes = dir_size(models_root(data_dir));
  // Taken while the database lock is still held, which is the order other callers must follow. A
  // failed slot lock leaves downloading false.
  if (auto slot = download_slot().lock(); slot.ok()) status.downloading = static_cast<bool>(*slot.value());
  return status;
}

SherpaStatus warmup(AppState& state) {
  SherpaStatus status = read_status(state, false);
  if (!status.ready) return status;
  std::string tier(kDefaultTier);
  // The guard lives only for this statement; read_status below takes the same lock again.
  if (auto db = state.db.lock(); db.ok()) tier = load_model_tier(*db.value());
  // Only a confirmation that both can be found; a failure shows up again when
  // a recognition starts.
  if (resolve_model_files(state.data_dir_path, tier).ok()) (void)resolve_recognizer_path(state.data_dir_path);
  return read_status(state, false);
}

}  // namespace voice::sherpa
