#include "platform/dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"

namespace dirs {

namespace {

std::optional<std::filesystem::path> home_from_user_database() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::mutex lookup_mutex;
std::function<std::optional<std::filesystem::path>()>& lookup_override() {
  static std::function<std::optional<std::filesystem::path>()> lookup;
  return lookup;
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  auto home = env::get("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home);
  {
    std::lock_guard lock(lookup_mutex);
    if (lookup_override()) return lookup_override()();
  }
  return home_from_user_database();
}

void set_user_home_lookup_for_testing(std::function<std::optional<std::filesystem::path>()> lookup) {
  std::lock_guard lock(lookup_mutex);
  lookup_override() = std::move(lookup);
}

std::optional<std::filesystem::path> xdg_data_home() {
  auto xdg = env::get("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

Status create_dir_all(const std::filesystem::path& path) {
  if (path.empty() || is_existing_directory(path)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    auto parent = path.parent_path();
    if (parent != path) {
      TRY(create_dir_all(parent));
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      code = errno;
    }
  }
  // Someone else may have created it meanwhile; only a directory counts.
  if (is_existing_directory(path)) return {};
  return oserr::error(code);
}

Status restrict_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return oserr::error(errno);
  }
  const mode_t mode = info.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  if (::chmod(path.c_str(), mode & ~static_cast<mode_t>(077)) != 0) return oserr::error(errno);
  return {};
}

Status create_owner_only_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return oserr::error(errno);
  return restrict_to_owner(path);
}

}  // namespace dirs
