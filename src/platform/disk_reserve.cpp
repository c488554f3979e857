// The reserved-space file: made with posix_fallocate under a temporary name
// and renamed into place, so the reserve is either whole or absent.
#include "platform/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace disk_reserve {

namespace fs = std::filesystem;

fs::path path_in(const fs::path& data_dir) { return data_dir / kFileName; }

bool ensure(const fs::path& data_dir, uint64_t bytes) {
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
  const uint64_t free_bytes = static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
  if (free_bytes / 2 < bytes) return false;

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

}  // namespace disk_reserve
