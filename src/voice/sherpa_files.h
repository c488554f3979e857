// What the local recogniser keeps on disk: the table of model tiers, the
// folder layout under "sherpa-models" with its ".ready" markers, the stored
// choice of tier, and the searches that find the recogniser program and the
// model files inside unpacked archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace voice::sherpa {

struct SherpaModelTier {
  std::string_view id;
  std::string_view archive;      // model archive file name
  uint64_t approximate_bytes;    // stands in for an unannounced length
  bool streaming;                // refused at recognition time
};

inline constexpr std::string_view kRuntimeArchive = "sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.bz2";
inline constexpr uint64_t kRuntimeApproximateBytes = 30'000'000;
inline constexpr std::string_view kDefaultTier = "standard";
inline constexpr std::string_view kTierSettingKey = "voice_sherpa_model_tier";
inline constexpr std::string_view kRecognizerProgram = "sherpa-onnx-offline";

/// The tier whose identifier equals `text` trimmed (letter case counts).
std::optional<SherpaModelTier> parse_tier(std::string_view text);
/// The same, failing with "Unknown Sherpa model tier: <text as passed>".
Result<SherpaModelTier> require_tier(std::string_view text);

/// <data dir>/sherpa-models and the folders and markers below it.
std::filesystem::path models_root(const std::filesystem::path& data_dir);
std::filesystem::path runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path runtime_marker(const std::filesystem::path& data_dir);
std::filesystem::path models_dir(const std::filesystem::path& data_dir);
/// The tier folder, named by the trimmed tier text.
std::filesystem::path model_dir(const std::filesystem::path& data_dir, std::string_view tier);
std::filesystem::path model_marker(const std::filesystem::path& data_dir, std::string_view tier);

/// Whether a marker (or anything of that name, links followed) exists.
bool marker_exists(const std::filesystem::path& marker);

/// The file beside a marker that records the SHA-256 of what was unpacked,
/// one line in sha256sum's form ("<digest>  <archive name>"): the marker
/// itself holds only the word "ready".
std::filesystem::path digest_file(const std::filesystem::path& marker);

/// The SHA-256 (64 lower-case hex digits) of the unpacked archive: from the
/// digest file beside the marker, or else from the second line of the marker
/// itself, where an earlier version kept it; none when neither records one.
std::optional<std::string> recorded_digest(const std::filesystem::path& marker);

/// The stored tier unchanged, or "standard" when the row is missing or
/// unreadable. The caller holds the database lock.
std::string load_model_tier(const sqlite::Connection& connection);
/// Stores the trimmed tier text; fails with the database's text.
Status save_model_tier(const sqlite::Connection& connection, std::string_view tier);

/// Depth-first search below `folder` for a non-folder entry named `name`:
/// a folder's plain entries are looked at before its subfolders. A folder
/// that cannot be listed ends the whole search with none.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name);

/// Bytes under `path` (links counted as themselves); 0 when it cannot be
/// read as a folder.
uint64_t dir_size(const std::filesystem::path& path);

struct SherpaModelFiles {
  std::filesystem::path tokens;
  std::filesystem::path model;
};

/// The tokens and model files of a downloaded tier. Fails with the unknown
/// tier text, "Sherpa model tier \"<tier>\" is not downloaded yet", or the
/// missing tokens.txt / model.onnx texts.
Result<SherpaModelFiles> resolve_model_files(const std::filesystem::path& data_dir, std::string_view tier);

/// The recogniser program in the downloaded runtime. Fails with "Sherpa
/// runtime is not downloaded yet" or the missing-binary text.
Result<std::filesystem::path> resolve_recognizer_path(const std::filesystem::path& data_dir);

/// Removes a tier's folder with everything in it; nothing to do when it is
/// absent. Fails with the unknown tier text (an empty text is unknown) or the
/// system's error text.
Status delete_model_dir(const std::filesystem::path& data_dir, std::string_view tier);

/// Removes the runtime folder when it exists; fails with the system's text.
Status delete_runtime_dir(const std::filesystem::path& data_dir);

}  // namespace voice::sherpa
