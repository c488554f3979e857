// The reserved-space file: made with posix_fallocate under a temporary name
// and renamed into place, so the reserve is either whole or absent.
#include "platform/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace disk_reserve {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
fs::path g_data_dir;   // guarded by g_mutex
uint64_t g_bytes = 0;  // guarded by g_mutex

// Free bytes of the file system holding `folder` that this program may
// still write (root may write the blocks kept for it too, and so may a run
// of root's); nullopt when it cannot be asked.
std::optional<uint64_t> free_bytes(const fs::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  return blocks * static_cast<uint64_t>(disk.f_frsize);
}

}  // namespace

fs::path path_in(const fs::path& data_dir) { return data_dir / kFileName; }

bool ensure(const fs::path& data_dir, uint64_t bytes) {
  {
    std::lock_guard lock(g_mutex);
    g_data_dir = data_dir;
    g_bytes = bytes;
  }
  const fs::path target = path_in(data_dir);
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) >= bytes) return true;
    // A short or foreign file: make a proper one below (the rename replaces
    // a file; anything else stays and the reserve is not made).
    if (!S_ISREG(info.st_mode)) return false;
  }
  struct statvfs disk {};
  if (::statvfs(data_dir.c_str(), &disk) != 0) return false;
  const uint64_t room = static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
  if (room / 2 < bytes) return false;

  const fs::path temporary = data_dir / (std::string(kFileName) + ".part");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!made || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool release(const fs::path& data_dir) { return ::unlink(path_in(data_dir).c_str()) == 0; }

Snapshot before_run() {
  fs::path data_dir;
  {
    std::lock_guard lock(g_mutex);
    data_dir = g_data_dir;
  }
  if (data_dir.empty()) return {};
  return {free_bytes(data_dir)};
}

AfterRun after_run(const Snapshot& before) {
  fs::path data_dir;
  uint64_t bytes = 0;
  {
    std::lock_guard lock(g_mutex);
    data_dir = g_data_dir;
    bytes = g_bytes;
  }
  if (data_dir.empty()) return {};
  const auto left = free_bytes(data_dir);
  if (!left) return {};
  if (*left < kFullBelowBytes) {
    AfterRun found;
    found.full = true;
    found.filled_by_run = before.free_before && *before.free_before >= kFullBelowBytes;
    found.reserve_released = release(data_dir);
    return found;
  }
  ensure(data_dir, bytes);
  return {};
}

}  // namespace disk_reserve
