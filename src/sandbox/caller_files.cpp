// A confined caller's memory and files, read and opened by its supervisor.
#include "sandbox/caller_files.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sandbox/fork_safe.h"

namespace caller_files {

namespace {

constexpr long kNrPidfdGetfd = 438;
constexpr long kNrPidfdOpen = 434;
// Folders walked up from a file before the check gives up on it.
constexpr int kMaxDepth = 4096;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_one_of(const Folders& folders, const struct stat& info) {
  for (size_t i = 0; i < folders.count; ++i) {
    if (folders.device[i] == info.st_dev && folders.inode[i] == info.st_ino) return true;
  }
  return false;
}

// "/proc/<number>" followed by `tail` into `out` (PATH_MAX bytes); false
// when it does not fit.
bool proc_path(unsigned long number, const char* tail, char* out) {
  std::memcpy(out, "/proc/", 6);
  size_t length = 6 + fork_safe::format_decimal(number, out + 6);
  const size_t rest = std::strlen(tail);
  if (length + rest >= PATH_MAX) return false;
  std::memcpy(out + length, tail, rest + 1);
  return true;
}

// The process (thread group) thread `tid` belongs to; -1 when it is gone.
pid_t group_of(pid_t tid) {
  char path[PATH_MAX];
  if (!proc_path(static_cast<unsigned long>(tid), "/status", path)) return -1;
  Fd status(::open(path, O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return -1;
  char text[4096];
  const ssize_t length = ::read(status.get(), text, sizeof text - 1);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* line = std::strstr(text, "\nTgid:");
  if (line == nullptr) return -1;
  line += 6;
  while (*line == ' ' || *line == '\t') ++line;
  long group = 0;
  for (; *line >= '0' && *line <= '9'; ++line) group = group * 10 + (*line - '0');
  return group > 0 ? static_cast<pid_t>(group) : -1;
}

// When `path` starts with `prefix` followed by "/" or its end, what
// follows; nullptr otherwise.
const char* after(const char* path, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (std::strncmp(path, prefix, length) != 0) return nullptr;
  const char* rest = path + length;
  return *rest == '\0' || *rest == '/' ? rest : nullptr;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void answer(int listener, uint64_t id, int error, int64_t value) noexcept {
  // The kernel reads as many bytes of an answer as it knows of: the rest of
  // a longer structure than this program's stays zero.
  alignas(seccomp_notif_resp) unsigned char buffer[256] = {};
  auto* response = reinterpret_cast<seccomp_notif_resp*>(buffer);
  response->id = id;
  response->val = value;
  response->error = error == 0 ? 0 : -error;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

void let_through(int listener, uint64_t id) noexcept {
  alignas(seccomp_notif_resp) unsigned char buffer[256] = {};
  auto* response = reinterpret_cast<seccomp_notif_resp*>(buffer);
  response->id = id;
  response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

bool Folders::add(int fd) noexcept {
  struct stat info {};
  if (count >= kMax || fd < 0 || ::fstat(fd, &info) != 0) return false;
  device[count] = info.st_dev;
  inode[count] = info.st_ino;
  ++count;
  return true;
}

bool read_memory(pid_t pid, uint64_t address, void* out, size_t size) noexcept {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool read_text(pid_t pid, uint64_t address, char* out, size_t capacity) noexcept {
  // A page at a time: the text may end just before an unmapped page.
  constexpr uint64_t kPage = 4096;
  size_t got = 0;
  while (got < capacity) {
    const uint64_t at = address + got;
    size_t chunk = static_cast<size_t>(kPage - at % kPage);
    if (chunk > capacity - got) chunk = capacity - got;
    if (!read_memory(pid, at, out + got, chunk)) return false;
    if (std::memchr(out + got, '\0', chunk) != nullptr) return true;
    got += chunk;
  }
  return false;
}

pid_t process_of(pid_t tid) noexcept { return group_of(tid); }

int open_caller(pid_t tid) noexcept {
  const long fd = ::syscall(kNrPidfdOpen, tid, 0);
  if (fd >= 0) return static_cast<int>(fd);
  // A thread other than its process's first has no pid descriptor of its
  // own (before Linux 6.9, and without asking for one since; EINVAL or,
  // on later kernels, ENOENT): its process's.
  if (errno != EINVAL && errno != ENOENT) return -errno;
  const pid_t group = group_of(tid);
  if (group < 0) return -ESRCH;
  const long process = ::syscall(kNrPidfdOpen, group, 0);
  return process < 0 ? -errno : static_cast<int>(process);
}

int borrow_fd(int pidfd, uint64_t number) noexcept {
  if (number > static_cast<uint64_t>(INT_MAX)) return -EBADF;
  const long fd = ::syscall(kNrPidfdGetfd, pidfd, static_cast<int>(number), 0);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

int open_as_caller(pid_t tid, int pidfd, int64_t dirfd, const char* path, int flags) noexcept {
  if (path[0] != '/') {
    Fd base;
    if (static_cast<int>(dirfd) == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (!proc_path(static_cast<unsigned long>(tid), "/cwd", cwd)) return -ENAMETOOLONG;
      base.reset(::open(cwd, O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
      const int borrowed = borrow_fd(pidfd, static_cast<uint64_t>(dirfd));
      if (borrowed < 0) return borrowed;
      base.reset(borrowed);
    }
    if (!base.valid()) return -EBADF;
    const int fd = ::openat(base.get(), path, flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  // A descriptor named by number (the C library changes a file it holds
  // open for a path, or by a name under a folder it holds, this way): the
  // caller's own descriptor, taken over.
  for (const char* prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (std::strncmp(path, prefix, length) != 0) continue;
    const char* cursor = path + length;
    uint64_t number = 0;
    const char* digits = cursor;
    for (; *cursor >= '0' && *cursor <= '9' && cursor - digits < 10; ++cursor) number = number * 10 + (*cursor - '0');
    if (cursor == digits || (*cursor != '\0' && *cursor != '/')) break;
    Fd held(borrow_fd(pidfd, number));
    if (!held.valid()) return held.get();
    if (*cursor == '\0') {
      const int fd = ::fcntl(held.get(), F_DUPFD_CLOEXEC, 3);
      return fd < 0 ? -errno : fd;
    }
    const int fd = ::openat(held.get(), cursor + 1, flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  // The caller's other /proc entries: its own, not the supervisor's.
  char mapped[PATH_MAX];
  const char* own = after(path, "/proc/self");
  const char* thread = after(path, "/proc/thread-self");
  if (own != nullptr || thread != nullptr) {
    const pid_t group = group_of(tid);
    if (group < 0) return -ESRCH;
    if (own != nullptr && !proc_path(static_cast<unsigned long>(group), own, mapped)) return -ENAMETOOLONG;
    if (thread != nullptr) {
      char tail[PATH_MAX];
      std::memcpy(tail, "/task/", 6);
      size_t length = 6 + fork_safe::format_decimal(static_cast<unsigned long>(tid), tail + 6);
      const size_t rest = std::strlen(thread);
      if (length + rest >= sizeof tail) return -ENAMETOOLONG;
      std::memcpy(tail + length, thread, rest + 1);
      if (!proc_path(static_cast<unsigned long>(group), tail, mapped)) return -ENAMETOOLONG;
    }
    path = mapped;
  }
  const int fd = ::open(path, flags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

bool folder_inside(int fd, const Folders& folders) noexcept {
  // The walk starts at the very folder held, so no name changed meanwhile
  // can make an outside folder look inside.
  Fd current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; current.valid() && depth < kMaxDepth; ++depth) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return false;
    if (is_one_of(folders, here)) return true;
    Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.valid() || ::fstat(parent.get(), &above) != 0 || same_file(here, above)) return false;
    current.reset(::dup(parent.get()));
  }
  return false;
}

bool inside(int object, const Folders& folders, Place& place) noexcept {
  struct stat info {};
  if (::fstat(object, &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return folder_inside(object, folders);
  char link[40];
  fork_safe::self_fd_path(object, link);
  char path[PATH_MAX + 1];
  const ssize_t length = ::readlink(link, path, PATH_MAX);
  if (length <= 0) return false;
  path[length] = '\0';
  if (path[0] != '/') {
    place.private_object = true;
    return true;
  }
  char* slash = std::strrchr(path, '/');
  const size_t name_length = std::strlen(slash + 1);
  if (name_length == 0 || name_length > NAME_MAX) return false;
  std::memcpy(place.name, slash + 1, name_length + 1);
  if (slash == path) {
    place.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    *slash = '\0';
    place.folder.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat named {};
  if (!place.folder.valid() || ::fstatat(place.folder.get(), place.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, info)) {
    return false;
  }
  return folder_inside(place.folder.get(), folders);
}

}  // namespace caller_files
