// Tiers, folder layout, markers and file searches of the local recogniser.
#include "voice/sherpa_files.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "db/settings_store.h"
#include "platform/os_error.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace voice::sherpa {

namespace fs = std::filesystem;

namespace {

// kDefaultTier must match one of these identifiers, because the stored choice falls back on it.
// The views point at string literals, so a copied tier stays valid after the text it was parsed
// from is gone.
constexpr std::array<SherpaModelTier, 4> kTiers{{
    {"lite", "sherpa-onnx-paraformer-zh-small-2024-03-09.tar.bz2", 74'000'000, false},
    {"standard", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2", 156'000'000, false},
    {"streaming", "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20.tar.bz2", 331'000'000, true},
    {"streaming-hq", "sherpa-onnx-streaming-paraformer-bilingual-zh-en.tar.bz2", 999'000'000, true},
}};

Error unknown_tier(std::string_view text) { return fail("Unknown Sherpa model tier: " + std::string(text)); }

Error filesystem_error(const std::error_code& code) { return oserr::error(code.value()); }

}  // namespace

// " lite " finds the first tier, "Lite" finds none.
std::optional<SherpaModelTier> parse_tier(std::string_view text) {
  const std::string_view trimmed = text::trim_view(text);
  for (const auto& tier : kTiers) {
    if (tier.id == trimmed) return tier;
  }
  return std::nullopt;
}

Result<SherpaModelTier> require_tier(std::string_view text) {
  auto tier = parse_tier(text);
  if (!tier) return unknown_tier(text);
  return *tier;
}

fs::path models_root(const fs::path& data_dir) { return data_dir / "sherpa-models"; }
fs::path runtime_dir(const fs::path& data_dir) { return models_root(data_dir) / "runtime"; }
fs::path runtime_marker(const fs::path& data_dir) { return runtime_dir(data_dir) / ".ready"; }
fs::path models_dir(const fs::path& data_dir) { return models_root(data_dir) / "models"; }
// The text is not checked against the table. A blank one would name the models folder itself, so
// callers that delete or read should pass the id of a parsed tier, as the functions below do.
fs::path model_dir(const fs::path& data_dir, std::string_view tier) {
  return models_dir(data_dir) / text::trim(tier);
}
fs::path model_marker(const fs::path& data_dir, std::string_view tier) { return model_dir(data_dir, tier) / ".ready"; }

// Any failure of stat, a denied folder included, counts as not there.
bool marker_exists(const fs::path& marker) {
  struct stat info {};
  return ::stat(marker.c_str(), &info) == 0;
}

// Appends to the full name instead of replacing an extension: ".ready" becomes ".ready.sha256".
fs::path digest_file(const fs::path& marker) { return fs::path(marker.native() + ".sha256"); }

namespace {

/// The digest that begins `line`, when it is 64 lower-case hex digits.
std::optional<std::string> digest_of_line(const std::string& line) {
  // Without a space find gives npos and substr keeps the whole line, so a bare digest is accepted
  // too.
  const std::string digest = line.substr(0, line.find(' '));
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<std::string> recorded_digest(const fs::path& marker) {
  std::string line;
  // A digest file that is missing, empty or malformed does not end the lookup; the marker is read
  // next.
  if (std::ifstream own(digest_file(marker)); std::getline(own, line)) {
    if (auto digest = digest_of_line(line)) return digest;
  }
  std::ifstream in(marker);
  // The first getline passes over the marker's first line, the second leaves the digest line in
  // `line`. A marker holding just "ready" fails at the second and gives none.
  if (!std::getline(in, line) || !std::getline(in, line)) return std::nullopt;
  return digest_of_line(line);
}

std::string load_model_tier(const sqlite::Connection& connection) {
  return settings::get_app_setting_or(connection, kTierSettingKey, kDefaultTier);
}

Status save_model_tier(const sqlite::Connection& connection, std::string_view tier) {
  return settings::upsert_app_setting(connection, kTierSettingKey, text::trim(tier));
}

// An explicit stack replaces recursion, and the subfolder pushed last is searched first. With the
// same name in several subfolders, the order of the directory listing decides which is found.
std::optional<fs::path> find_file(const fs::path& folder, std::string_view name) {
  std::error_code code;
  if (!fs::exists(folder, code)) return std::nullopt;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, code);
    if (code) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(code)) {
      if (code) return std::nullopt;
      const fs::path& entry = it->path();
      // Kept apart from `code`, so an entry whose type cannot be read, such as a dangling link, is
      // compared by name instead of ending the search.
      std::error_code kind_code;
      if (fs::is_directory(entry, kind_code)) {
        stack.push_back(entry);
      } else if (entry.filename().native() == name) {
        return entry;
      }
    }
    // A failed increment puts the iterator at the end, which looks like a finished listing; this
    // check tells the two apart.
    if (code) return std::nullopt;
  }
  return std::nullopt;
}

// Subfolders are added by recursion, and one that cannot be opened adds 0. If a listing breaks off
// midway, the sum so far is returned.
uint64_t dir_size(const fs::path& path) {
  std::error_code code;
  fs::directory_iterator it(path, code);
  if (code) return 0;
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const fs::path& entry = it->path();
    std::error_code kind_code;
    if (fs::is_directory(entry, kind_code)) {
      total += dir_size(entry);
      continue;
    }
    struct stat info {};
    // lstat gives a link to a file its own small size, so a library reachable through several
    // links is counted once.
    if (::lstat(entry.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

Result<SherpaModelFiles> resolve_model_files(const fs::path& data_dir, std::string_view tier_text) {
  auto tier = parse_tier(tier_text);
  if (!tier) return unknown_tier(tier_text);
  // The marker is checked before the search because a folder without it may hold a half-unpacked
  // archive.
  if (!marker_exists(model_marker(data_dir, tier->id))) {
    return fail("Sherpa model tier \"" + std::string(tier->id) + "\" is not downloaded yet");
  }
  const fs::path folder = model_dir(data_dir, tier->id);
  auto tokens = find_file(folder, "tokens.txt");
  if (!tokens) return fail("Could not find tokens.txt in downloaded Sherpa model");
  auto model = find_file(folder, "model.int8.onnx");
  // The int8 model is preferred; the plain one is searched for only when the first is nowhere in
  // the folder.
  if (!model) model = find_file(folder, "model.onnx");
  if (!model) return fail("Could not find model.onnx in downloaded Sherpa model");
  return SherpaModelFiles{*tokens, *model};
}

// The search goes through subfolders, so the runtime archive's inner layout need not be known
// here.
Result<fs::path> resolve_recognizer_path(const fs::path& data_dir) {
  if (!marker_exists(runtime_marker(data_dir))) return fail("Sherpa runtime is not downloaded yet");
  auto program = find_file(runtime_dir(data_dir), kRecognizerProgram);
  if (!program) return fail("Could not find sherpa-onnx-offline binary in runtime bundle");
  return *program;
}

Status delete_model_dir(const fs::path& data_dir, std::string_view tier_text) {
  auto tier = parse_tier(tier_text);
  // The path is built from the table's id and not from the text passed in, so only a known tier's
  // folder can be removed.
  if (!tier || text::trim_view(tier_text).empty()) return unknown_tier(tier_text);
  const fs::path folder = model_dir(data_dir, tier->id);
  struct stat info {};
  // lstat also sees a dangling link under the folder's name, which then gets removed. A failure
  // here is taken as nothing to delete.
  if (::lstat(folder.c_str(), &info) != 0) return {};
  std::error_code code;
  fs::remove_all(folder, code);
  if (code) return filesystem_error(code);
  return {};
}

// The marker lies inside this folder and goes with it, so the next download_model fetches the
// runtime again. The model folders lie beside it and stay.
Status delete_runtime_dir(const fs::path& data_dir) {
  const fs::path folder = runtime_dir(data_dir);
  std::error_code code;
  if (!fs::exists(folder, code)) return {};
  fs::remove_all(folder, code);
  if (code) return filesystem_error(code);
  return {};
}

}  // namespace voice::sherpa
