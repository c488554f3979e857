#include "platform/launch_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/dirs.h"
#include "platform/os_error.h"

namespace launch_folder {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_recorded;  // under g_mutex

// Records the working folder when nothing is recorded; the caller holds
// g_mutex.
void record_locked() {
  if (g_recorded) return;
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  if (!error) g_recorded = std::move(here);
}

}  // namespace

void record() {
  std::lock_guard lock(g_mutex);
  record_locked();
}

std::optional<std::filesystem::path> get() {
  std::lock_guard lock(g_mutex);
  record_locked();
  return g_recorded;
}

std::filesystem::path resolve(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  auto folder = get();
  if (!folder) return path;
  std::filesystem::path joined = (*folder / path).lexically_normal();
  // "." and "x/.." name the folder itself, without a final "/".
  if (joined.has_relative_path() && joined.filename().empty()) joined = joined.parent_path();
  return joined;
}

Status leave(const std::filesystem::path& data_dir) {
  record();
  const std::filesystem::path start = data_dir / kStartFolderName;
  TRY(dirs::create_dir_all(start));
  TRY(dirs::restrict_to_owner(start));
  if (::chdir(start.c_str()) != 0) return oserr::error(errno);
  // Shells trust an inherited PWD that names their real folder and fix one
  // that does not; other programs read it as it is.
  if (::setenv("PWD", start.c_str(), 1) != 0) return oserr::error(errno);
  return {};
}

void forget_for_testing() {
  std::lock_guard lock(g_mutex);
  g_recorded.reset();
}

}  // namespace launch_folder
