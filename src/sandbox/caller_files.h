// A confined caller as its run's supervisor sees it,
// for the calls the system-call filter hands the supervisor (seccomp user
// notifications): reading the caller's arguments from its memory, opening
// a path as the caller would resolve it, and whether what was opened lies
// in given folders. A check looks at what was opened, never at a path text
// the run can change after the check.
//
// Everything here runs in the supervisor, a copy of a threaded program
// made by fork: system calls only, nothing allocated.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace caller_files {

/// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  void reset(int fd);
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

/// Folders, by device and inode.
struct Folders {
  static constexpr size_t kMax = 8;
  uint64_t device[kMax] = {};
  uint64_t inode[kMax] = {};
  size_t count = 0;
  /// Adds the folder `fd` holds; false when it cannot be read or there is
  /// no room.
  bool add(int fd) noexcept;
};

/// Answers the waiting call `id` on the notification descriptor `listener`:
/// done with `value`, or failed with the errno `error`.
void answer(int listener, uint64_t id, int error, int64_t value = 0) noexcept;

/// Lets the waiting call `id` go on to the kernel, which reads its
/// arguments again: only for calls the kernel judges safely by itself
/// afterwards (under Landlock, or on numbers in registers).
void let_through(int listener, uint64_t id) noexcept;

/// Reads `size` bytes of process `pid`'s memory at `address`; false when not
/// all of them can be read.
bool read_memory(pid_t pid, uint64_t address, void* out, size_t size) noexcept;

/// Reads a NUL-terminated text of at most `capacity - 1` bytes. False when
/// it is longer or cannot be read.
bool read_text(pid_t pid, uint64_t address, char* out, size_t capacity) noexcept;

/// A pid descriptor of the process the thread `tid` belongs to (any of its
/// threads, not only the first: a seccomp notification names the calling
/// thread); minus the errno. Whether `tid` still named the caller is known
/// only once its call is confirmed to be still waiting, after this.
int open_caller(pid_t tid) noexcept;

/// The process (thread group) the thread `tid` belongs to; -1 when gone.
pid_t process_of(pid_t tid) noexcept;

/// The caller's descriptor `number`, the same open file (through the pid
/// descriptor `pidfd`); minus the errno when it has none.
int borrow_fd(int pidfd, uint64_t number) noexcept;

/// Opens `path` with `flags` (O_PATH among them) as the thread `tid` of the
/// process behind `pidfd` would resolve it: a relative path from `dirfd`
/// (the caller's descriptor) or, for AT_FDCWD, its working folder; the
/// caller's own /proc entries (/proc/self, /proc/thread-self, /dev/fd) as
/// the caller's, not the supervisor's. The descriptor, or minus the errno.
int open_as_caller(pid_t tid, int pidfd, int64_t dirfd, const char* path, int flags) noexcept;

/// Whether the folder `fd` holds lies in (or is) one of `folders`, walking
/// up through "..".
bool folder_inside(int fd, const Folders& folders) noexcept;

/// Where a file lies, for the check and for a change made through its
/// folder (the times of a link itself).
struct Place {
  Fd folder;
  char name[NAME_MAX + 1] = {};
  bool private_object = false;  // a pipe, socket or other file of no folder
};

/// Whether what `object` holds lies in one of `folders`. A file's folder is
/// found by its path as the kernel knows it now, then confirmed to hold
/// this very file under that name; a file moved meanwhile is refused. A
/// file of no folder (a pipe) counts as inside, with `place.private_object`.
bool inside(int object, const Folders& folders, Place& place) noexcept;

}  // namespace caller_files
