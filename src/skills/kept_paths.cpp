#include "skills/kept_paths.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/text.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;

std::mutex g_mutex;
ServerFilesSource g_source;  // under g_mutex

// The folder a "gitdir: <path>" file names (a linked worktree's .git, or a
// folder's "commondir"), relative to the folder holding the file.
std::optional<fs::path> named_folder(const fs::path& file, std::string_view prefix) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  line = text::trim(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  const fs::path named{text::trim(line.substr(prefix.size()))};
  if (named.empty()) return std::nullopt;
  return named.is_absolute() ? named : file.parent_path() / named;
}

std::vector<fs::path> server_files() {
  ServerFilesSource source;
  {
    std::lock_guard lock(g_mutex);
    source = g_source;
  }
  return source ? source() : std::vector<fs::path>{};
}

}  // namespace

void set_server_files_source(ServerFilesSource source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

std::vector<fs::path> kept_paths(const fs::path& workspace) {
  std::error_code error;
  const fs::path real_workspace = fs::weakly_canonical(workspace, error);
  if (error) return {};
  std::vector<fs::path> kept;
  // `candidate` below the workspace as the caller wrote the workspace,
  // links resolved; nothing when it lies elsewhere or is the workspace.
  auto keep = [&](const fs::path& candidate) {
    std::error_code ignored;
    const fs::path real = fs::weakly_canonical(candidate, ignored);
    if (ignored || real == real_workspace || !paths::contains(real_workspace, real)) return;
    const fs::path below = (workspace / real.lexically_relative(real_workspace)).lexically_normal();
    if (std::find(kept.begin(), kept.end(), below) == kept.end()) kept.push_back(below);
  };

  const fs::path git = workspace / ".git";
  const auto status = fs::symlink_status(git, error);
  if (!error && fs::is_directory(status)) {
    keep(git);
  } else if (!error && fs::is_regular_file(status)) {
    keep(git);
    if (auto folder = named_folder(git, "gitdir:")) {
      keep(*folder);
      if (auto common = named_folder(*folder / "commondir", "")) keep(*common);
    }
  } else if (!error && fs::is_symlink(status)) {
    keep(git);  // where it leads, when that lies inside
  }
  for (const auto& file : server_files()) keep(file);
  return kept;
}

}  // namespace skills::execution
