// The supervisor's side of a run's shared memory and Unix sockets without
// namespaces: a table of the run's own /dev/shm files, and connections made
// for the run to socket files in its own folders.
#include "sandbox/run_local_ipc.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sandbox/fork_safe.h"
#include "sandbox/socket_memory.h"

namespace run_local_ipc {

namespace {

using caller_files::Fd;

constexpr char kShmPrefix[] = "/dev/shm/";
// How long a connection to a run's socket whose queue is full is tried
// again before the caller is told to try later: the supervisor answers
// nothing else meanwhile.
constexpr int kConnectTries = 100;
// With the 100 tries above, a full queue is waited on for about one second: 100 pauses of 10 ms.
constexpr long kConnectPauseNs = 10'000'000;

constexpr uint32_t kSocketCalls[] = {__NR_connect};
// Architectures without the older path-only calls have just the "at" forms, so the others are
// compiled in only where their numbers exist.
constexpr uint32_t kSharedMemoryCalls[] = {
    __NR_openat, __NR_linkat, __NR_unlinkat,
#if defined(__NR_open)
    __NR_open, __NR_link, __NR_unlink,
#endif
};

// The id stops being valid once the caller has died or its call was interrupted. Checking after
// the caller's memory or descriptors were used also shows that the thread id still meant this
// caller and had not been reused.
bool still_waiting(int listener, const seccomp_notif& notif) {
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) == 0;
}

// Puts `fd` into the caller as the call's answer.
void hand_over(int listener, const seccomp_notif& notif, int fd, bool close_on_exec) {
  seccomp_notif_addfd addfd{};
  addfd.id = notif.id;
  // With this flag the kernel installs the descriptor and completes the call in one step, its
  // number being the result the caller sees.
  addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
  addfd.srcfd = static_cast<uint32_t>(fd);
  addfd.newfd_flags = close_on_exec ? O_CLOEXEC : 0;
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd) >= 0) return;
  // EINVAL is taken to mean that the kernel does not know the flag, and leads to the two-step way
  // below. After any other failure the call still needs an answer: EMFILE is passed on because the
  // caller's own table is full, the rest become EIO.
  if (errno != EINVAL) {
    caller_files::answer(listener, notif.id, errno == EMFILE ? EMFILE : EIO);
    return;
  }
  // Before Linux 5.14 the descriptor and the answer go separately.
  addfd.flags = 0;
  const int given = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
  if (given < 0) {
    caller_files::answer(listener, notif.id, errno == EMFILE ? EMFILE : EIO);
    return;
  }
  caller_files::answer(listener, notif.id, 0, given);
}

// The name of a file of /dev/shm that `path` names directly, or nullptr.
const char* shm_name(const char* path) {
  // The match is on the text alone: "/dev/shm/sem.a" gives "sem.a", while "/dev/shm/a/b" and
  // "/dev/shm//a" give nullptr because a slash remains. The 1 taken off is the prefix's
  // terminating zero.
  if (std::strncmp(path, kShmPrefix, sizeof kShmPrefix - 1) != 0) return nullptr;
  const char* name = path + sizeof kShmPrefix - 1;
  const size_t length = std::strlen(name);
  // The NAME_MAX limit (255) is also what lets remember() copy the name with its terminating zero
  // into the 256 bytes of File::name.
  if (length == 0 || length > NAME_MAX || std::strchr(name, '/') != nullptr) return nullptr;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return nullptr;
  return name;
}

// The pointer leads into the table itself, so it holds only until forget() next moves an entry.
State::File* find(State& state, const char* name) {
  for (size_t i = 0; i < state.file_count; ++i) {
    if (std::strcmp(state.files[i].name, name) == 0) return &state.files[i];
  }
  return nullptr;
}

// Fills the gap with the last entry, so order is not kept. With three entries, forgetting the
// first copies the third into its place and leaves a count of two; pointers to either entry are
// stale afterwards.
void forget(State& state, State::File* file) {
  *file = state.files[--state.file_count];
}

// Records device and inode beside the name, because a name alone cannot show later that the file
// is still the one the run made. False means the table is full, and the caller must then take back
// the file or link it just made, or end() would never remove it.
bool remember(State& state, const char* name, const struct stat& info) {
  if (state.file_count >= State::kMaxFiles) return false;
  State::File& file = state.files[state.file_count++];
  file.device = info.st_dev;
  file.inode = info.st_ino;
  std::memcpy(file.name, name, std::strlen(name) + 1);
  return true;
}

// The run's own file of that name, as it is now (a file another program
// put in its place is not the run's).
State::File* owned(State& state, const char* name) {
  State::File* file = find(state, name);
  if (file == nullptr) return nullptr;
  struct stat info {};
  // A name that is gone or now leads to another inode loses its entry here, so a lookup can change
  // the table.
  if (::fstatat(state.shm_folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_dev != file->device ||
      info.st_ino != file->inode) {
    forget(state, file);
    return nullptr;
  }
  return file;
}

// The errno for a name of /dev/shm the run does not own.
int not_owned(const State& state, const char* name) {
  struct stat info {};
  return ::fstatat(state.shm_folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? EACCES : ENOENT;
}

// Opens the file in the supervisor, checks it, and only then passes the descriptor to the caller.
// Paths outside /dev/shm go back to the kernel untouched.
void serve_open(const seccomp_notif& notif, int listener, State& state) {
  const auto* args = notif.data.args;
  // openat has the folder descriptor as its first argument, which moves path, flags and mode up by
  // one. The descriptor itself is not needed, since only absolute paths are served here.
  const bool at = notif.data.nr == __NR_openat;
  const auto pid = static_cast<pid_t>(notif.pid);
  char path[PATH_MAX];
  if (!caller_files::read_text(pid, args[at ? 1 : 0], path, sizeof path)) {
    caller_files::answer(listener, notif.id, EFAULT);
    return;
  }
  const char* name = shm_name(path);
  if (name == nullptr) {
    caller_files::let_through(listener, notif.id);
    return;
  }
  const auto flags = static_cast<int>(args[at ? 2 : 1]);
  const auto mode = static_cast<mode_t>(args[at ? 3 : 2]) & 0777;
  if ((flags & O_DIRECTORY) != 0 || state.shm_folder < 0) {
    caller_files::answer(listener, notif.id, EACCES);
    return;
  }
  // Never blocking here (a FIFO someone left there would hold the
  // supervisor); the caller's choice is put back once the file is checked.
  const int kept = (flags & (O_ACCMODE | O_APPEND | O_PATH)) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // O_CREAT and O_TRUNC are left out of `kept`: creation must be told apart from opening, and
  // another program's file must not be emptied before its ownership is known.
  const bool create = (flags & O_CREAT) != 0;
  bool created = false;
  Fd file;
  if (create && (flags & O_EXCL) != 0) {
    file.reset(::openat(state.shm_folder, name, kept | O_CREAT | O_EXCL, mode));
    created = file.valid();
  } else {
    // A plain O_CREAT would not say whether the file was already there. So an existing file is
    // tried first, and only ENOENT leads to an exclusive creation, whose success proves that the
    // run made the file.
    file.reset(::openat(state.shm_folder, name, kept));
    if (!file.valid() && errno == ENOENT && create) {
      file.reset(::openat(state.shm_folder, name, kept | O_CREAT | O_EXCL, mode));
      created = file.valid();
    }
  }
  if (!file.valid()) {
    // A caller that did not ask for O_EXCL does not expect EEXIST. It arises here when someone
    // else creates the name between the two opens, so that file is not the run's and the answer is
    // EACCES.
    caller_files::answer(listener, notif.id, errno == EEXIST && !(create && (flags & O_EXCL) != 0) ? EACCES : errno);
    return;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    caller_files::answer(listener, notif.id, EACCES);
    return;
  }
  // Descriptors opened with O_PATH do not accept F_SETFL, so they are left as they are.
  if ((flags & O_NONBLOCK) == 0 && (flags & O_PATH) == 0) {
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  }
  // A new file must enter the table before the caller gets it; if there is no room, it is removed
  // again. An existing file must already be the run's, and only then is a requested truncation
  // carried out.
  if (created) {
    if (!remember(state, name, info)) {
      ::unlinkat(state.shm_folder, name, 0);
      caller_files::answer(listener, notif.id, ENOSPC);
      return;
    }
  } else if (owned(state, name) == nullptr || find(state, name)->inode != info.st_ino) {
    // The table entry has to match both what the name leads to now and the inode opened above, so
    // a file swapped in between is refused.
    caller_files::answer(listener, notif.id, EACCES);
    return;
  } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    (void)!::ftruncate(file.get(), 0);
  }
  // When the caller is gone there is nobody to answer. A file just created stays in the table, and
  // end() removes it.
  if (!still_waiting(listener, notif)) return;
  hand_over(listener, notif, file.get(), (flags & O_CLOEXEC) != 0);
}

void serve_unlink(const seccomp_notif& notif, int listener, State& state) {
  const auto* args = notif.data.args;
  const bool at = notif.data.nr == __NR_unlinkat;
  char path[PATH_MAX];
  if (!caller_files::read_text(static_cast<pid_t>(notif.pid), args[at ? 1 : 0], path, sizeof path)) {
    caller_files::answer(listener, notif.id, EFAULT);
    return;
  }
  const char* name = shm_name(path);
  // Removing a folder, or any unlink while /dev/shm could not be opened, is left to the kernel
  // like a path elsewhere.
  if (name == nullptr || (at && (args[2] & AT_REMOVEDIR) != 0) || state.shm_folder < 0) {
    caller_files::let_through(listener, notif.id);
    return;
  }
  State::File* file = owned(state, name);
  if (file == nullptr) {
    caller_files::answer(listener, notif.id, not_owned(state, name));
    return;
  }
  // The entry is dropped only after the unlink succeeded, so a file that could not be removed
  // stays known to end().
  if (::unlinkat(state.shm_folder, name, 0) != 0) {
    caller_files::answer(listener, notif.id, errno);
    return;
  }
  forget(state, file);
  caller_files::answer(listener, notif.id, 0);
}

// Both names must lie directly in /dev/shm and the source must be the run's own. The new name gets
// an entry of its own with the same inode, so either can be unlinked without losing track of the
// other.
void serve_link(const seccomp_notif& notif, int listener, State& state) {
  const auto* args = notif.data.args;
  const bool at = notif.data.nr == __NR_linkat;
  const auto pid = static_cast<pid_t>(notif.pid);
  char from[PATH_MAX];
  char to[PATH_MAX];
  if (!caller_files::read_text(pid, args[at ? 1 : 0], from, sizeof from) ||
      !caller_files::read_text(pid, args[at ? 3 : 1], to, sizeof to)) {
    caller_files::answer(listener, notif.id, EFAULT);
    return;
  }
  const char* source = shm_name(from);
  const char* target = shm_name(to);
  if (source == nullptr && target == nullptr) {
    caller_files::let_through(listener, notif.id);
    return;
  }
  State::File* file = source != nullptr && state.shm_folder >= 0 ? owned(state, source) : nullptr;
  // EXDEV is what link gives for names on different filesystems, as from the run's "/dev/shm/a" to
  // "/tmp/b". A source in /dev/shm that is not the run's gets EACCES if it exists and ENOENT if
  // not.
  if (file == nullptr || target == nullptr) {
    caller_files::answer(listener, notif.id, file == nullptr && source != nullptr ? not_owned(state, source) : EXDEV);
    return;
  }
  struct stat info {};
  // linkat never replaces an existing target, so another program's file of that name survives and
  // the caller gets EEXIST.
  if (::linkat(state.shm_folder, source, state.shm_folder, target, 0) != 0) {
    caller_files::answer(listener, notif.id, errno);
    return;
  }
  if (::fstatat(state.shm_folder, target, &info, AT_SYMLINK_NOFOLLOW) != 0 || !remember(state, target, info)) {
    ::unlinkat(state.shm_folder, target, 0);
    caller_files::answer(listener, notif.id, ENOSPC);
    return;
  }
  caller_files::answer(listener, notif.id, 0);
}

// Opens `path` (O_PATH) as the caller `tid` of a run with a root of its
// own resolves it: an absolute path in the caller's root, links included;
// the rest as open_as_caller does. What it opens is checked afterwards
// anyway, so a link that leads elsewhere only ends in a refusal.
int open_in_callers_root(pid_t tid, int pidfd, const char* path) noexcept {
  // These paths depend on who resolves them: a relative one on the working folder, "/proc/self"
  // and "/dev/fd" on the process asking.
  if (path[0] != '/' || std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/dev/fd/", 8) == 0) {
    return caller_files::open_as_caller(tid, pidfd, AT_FDCWD, path, O_PATH);
  }
  char root_path[40];
  std::memcpy(root_path, "/proc/", 6);
  // For thread 4321 this builds "/proc/4321/root"; the six bytes copied last include the
  // terminating zero.
  char* cursor = root_path + 6 + fork_safe::format_decimal(static_cast<unsigned long>(tid), root_path + 6);
  std::memcpy(cursor, "/root", 6);
  Fd root(::open(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return -errno;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // RESOLVE_IN_ROOT makes absolute links and ".." stay below the caller's root instead of the
  // supervisor's.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root.get(), path, &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// Connects the caller's socket to the socket file the address names, when
// that is the run's own (see run_local_ipc.h). 0, the errno, or
// kLetThrough for a connect the kernel may make as asked.
constexpr int kLetThrough = -1;
int connect_for(const seccomp_notif& notif, int listener, const State& state) {
  const auto* args = notif.data.args;
  const auto tid = static_cast<pid_t>(notif.pid);
  Fd pidfd(caller_files::open_caller(tid));
  if (!pidfd.valid()) return EACCES;
  Fd socket(caller_files::borrow_fd(pidfd.get(), args[0]));
  if (!socket.valid()) return EBADF;
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return ENOTSOCK;
  // The socket's own domain decides, not the family the caller wrote into the address. Without a
  // network namespace, a connect of any other domain is refused.
  if (domain != AF_UNIX) return state.own_network ? kLetThrough : EACCES;
  const uint64_t length = args[2];
  sockaddr_un address{};
  // The upper bound also keeps the read below inside `address`.
  if (length < sizeof address.sun_family || length > sizeof address) return EINVAL;
  if (!caller_files::read_memory(tid, args[1], &address, static_cast<size_t>(length))) return EFAULT;
  if (address.sun_family != AF_UNIX) return EINVAL;
  // Unnamed and abstract addresses: the machine's namespace, not the run's.
  if (length == sizeof address.sun_family || address.sun_path[0] == '\0') return EACCES;
  // One byte longer than sun_path and zeroed, so a path that fills all of sun_path without a
  // terminator still ends in a zero.
  char path[sizeof address.sun_path + 1] = {};
  std::memcpy(path, address.sun_path, static_cast<size_t>(length) - sizeof address.sun_family);
  Fd object(state.own_network ? open_in_callers_root(tid, pidfd.get(), path)
                              : caller_files::open_as_caller(tid, pidfd.get(), AT_FDCWD, path, O_PATH));
  // A failed open leaves the negated errno in `object`, which is turned back here.
  if (!object.valid()) return -object.get();
  struct stat info {};
  if (::fstat(object.get(), &info) != 0) return errno;
  // The same errno the kernel gives for connecting to a file that is not a socket.
  if (!S_ISSOCK(info.st_mode)) return ECONNREFUSED;
  if (state.own_network) {
    if (!socket_memory::listening_in_this_namespace(info.st_dev, info.st_ino)) return EACCES;
  } else {
    caller_files::Place place;
    if (!caller_files::inside(object.get(), state.socket_folders, place) || place.private_object) return EACCES;
  }
  if (!still_waiting(listener, notif)) return ECANCELED;

  sockaddr_un held{};
  // The address is rewritten to name the descriptor already checked, so renaming or replacing the
  // caller's path now has no effect on where the connect goes.
  held.sun_family = AF_UNIX;
  fork_safe::self_fd_path(object.get(), held.sun_path);
  const socklen_t held_length =
      static_cast<socklen_t>(sizeof held.sun_family + std::strlen(held.sun_path) + 1);
  // Never waits inside connect: a run's server that is not accepting yet
  // must not hold the supervisor.
  const int status = ::fcntl(socket.get(), F_GETFL);
  const bool blocking = status >= 0 && (status & O_NONBLOCK) == 0;
  if (blocking) ::fcntl(socket.get(), F_SETFL, status | O_NONBLOCK);
  int error = 0;
  for (int attempt = 0;; ++attempt) {
    // EAGAIN means the listener's queue is full. A caller whose socket is non-blocking gets it at
    // once; for a blocking one the connect is repeated after each pause until the tries run out.
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&held), held_length) == 0) break;
    error = errno;
    if (error != EAGAIN || !blocking || attempt >= kConnectTries) break;
    const timespec pause{0, kConnectPauseNs};
    ::nanosleep(&pause, nullptr);
    // Cleared so that a later successful attempt does not return the EAGAIN of an earlier one.
    error = 0;
  }
  // Puts the caller's blocking mode back whether or not the connect succeeded.
  if (blocking) ::fcntl(socket.get(), F_SETFL, status);
  return error;
}

}  // namespace

// Returns how many numbers were written, which is never more than `capacity`.
size_t socket_calls(uint32_t* out, size_t capacity) noexcept {
  size_t count = 0;
  for (uint32_t number : kSocketCalls) {
    if (count < capacity) out[count++] = number;
  }
  return count;
}

size_t shared_memory_calls(uint32_t* out, size_t capacity) noexcept {
  size_t count = 0;
  for (uint32_t number : kSharedMemoryCalls) {
    if (count < capacity) out[count++] = number;
  }
  return count;
}

bool handles(uint32_t number) noexcept {
  for (uint32_t call : kSocketCalls) {
    if (call == number) return true;
  }
  for (uint32_t call : kSharedMemoryCalls) {
    if (call == number) return true;
  }
  return false;
}

bool State::open() noexcept {
  // Takes 1024 entries of 272 bytes, 278,528 in all, as anonymous memory, so no allocator is
  // involved and untouched pages cost nothing.
  void* table = ::mmap(nullptr, kMaxFiles * sizeof(File), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return false;
  files = static_cast<File*>(table);
  // A failure here still counts as success: shm_folder stays negative, and the serving functions
  // test for that.
  shm_folder = ::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return true;
}

void State::end() noexcept {
  // Without the folder no file can have been made, so the table is empty.
  if (shm_folder < 0) return;
  for (size_t i = 0; i < file_count; ++i) {
    struct stat info {};
    // Only a name that still leads to the recorded inode is removed; a file another program has
    // since put there stays.
    if (::fstatat(shm_folder, files[i].name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == files[i].device &&
        info.st_ino == files[i].inode) {
      ::unlinkat(shm_folder, files[i].name, 0);
    }
  }
  file_count = 0;
}

void serve(const seccomp_notif& notif, int listener, State& state) noexcept {
  const auto number = static_cast<uint32_t>(notif.data.nr);
  // Connects come before the table check because they do not use the table.
  if (number == __NR_connect) {
    const int error = connect_for(notif, listener, state);
    // ECANCELED gets no answer, as the waiting call no longer exists. Any other value is sent,
    // with 0 reporting a finished connect.
    if (error == kLetThrough) {
      if (still_waiting(listener, notif)) caller_files::let_through(listener, notif.id);
    } else if (error != ECANCELED) {
      caller_files::answer(listener, notif.id, error);
    }
    return;
  }
  if (state.files == nullptr) {
    caller_files::answer(listener, notif.id, EACCES);
    return;
  }
#if defined(__NR_open)
  if (number == __NR_open) return serve_open(notif, listener, state);
  if (number == __NR_link) return serve_link(notif, listener, state);
  if (number == __NR_unlink) return serve_unlink(notif, listener, state);
#endif
  if (number == __NR_openat) return serve_open(notif, listener, state);
  if (number == __NR_linkat) return serve_link(notif, listener, state);
  if (number == __NR_unlinkat) return serve_unlink(notif, listener, state);
  // The caller stays blocked until it is answered, so a number no branch takes is refused instead
  // of ignored.
  caller_files::answer(listener, notif.id, EACCES);
}

}  // namespace run_local_ipc
