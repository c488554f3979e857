// Downloading the recogniser runtime and one tier's model: each archive is
// tried from the release server and then the project's own release page,
// streamed to a ".part" file with progress events, checked against its
// pinned SHA-256 when one is known (HTTPS only when none is), unpacked, and
// only then marked ready, the digest of what was unpacked kept beside the marker. One download
// runs at a time; a cancel stops it at the next chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "voice/sherpa_status.h"

struct AppState;

namespace http {
class Client;
}

namespace voice::sherpa::download {

/// Overrides of the two download bases (tests point them at a local server;
/// an empty release base disables the first source).
inline constexpr std::string_view kReleaseBaseEnv = "VELTRIN_RELEASE_BASE_URL";
inline constexpr std::string_view kProjectBaseEnv = "VELTRIN_SHERPA_PROJECT_BASE_URL";
/// The project's release downloads, in front of "/<tag>/<archive>".
inline constexpr std::string_view kProjectReleaseBase = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
inline constexpr std::string_view kRuntimeTag = "v1.13.2";
inline constexpr std::string_view kModelTag = "asr-models";

inline constexpr std::string_view kCancelledText = "Download cancelled";
inline constexpr std::string_view kBusyText = "A Sherpa download is already in progress";

/// Payload of "sherpa_download_progress".
struct SherpaDownloadProgress {
  std::string phase;  // "runtime" or "model"
  uint64_t bytesDone = 0;
  std::optional<uint64_t> bytesTotal;
  std::optional<std::string> message;
};
json to_json(const SherpaDownloadProgress& progress);

using ProgressSink = std::function<void(const SherpaDownloadProgress&)>;

/// The sources of one archive, in the order they are tried.
std::vector<std::string> runtime_sources();
std::vector<std::string> model_sources(std::string_view archive_name);

/// The ".part" path next to an archive: its last extension replaced.
std::filesystem::path part_path(const std::filesystem::path& archive);

struct FileJob {
  std::vector<std::string> sources;
  std::filesystem::path archive;  // final path of the downloaded archive
  std::string phase;
  uint64_t approximate_bytes = 0;
};

/// Streams one archive to disk from the first source that answers and
/// answers its SHA-256. When a digest is pinned for it (sherpa_checksums.h)
/// a source whose archive differs is passed over; when none is, only HTTPS
/// sources (certificates verified) are used. Fails with "Download
/// cancelled", "Download failed: <client text>", "Download failed with HTTP
/// <status>", the checksum or plain-HTTP refusal of the last source, or the
/// system's text.
Result<std::string> download_file(const http::Client& client, const FileJob& job, const CancelFlag& cancel,
                                  const ProgressSink& progress);

/// Writes the five bytes "ready" into a marker file (parents created). When
/// `unpacked` ("<sha256>  <archive name>" of what was unpacked) is given, it
/// goes into the marker's digest file first (sherpa_files.h), so a marker
/// never stands without it. Fails with the system's text.
Status write_ready_marker(const std::filesystem::path& marker, std::string_view unpacked = {});

/// The whole command: stores the tier, takes the download slot, fetches what
/// is missing and answers the status with sizes.
Result<SherpaStatus> download_model(AppState& state, const std::optional<std::string>& tier,
                                    const ProgressSink& progress);

/// Sets the running download's cancel flag, if any.
void cancel_download();

}  // namespace voice::sherpa::download
