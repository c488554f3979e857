// The supervisor's side of the metadata guard: reading a waiting call,
// resolving what it names, checking where that lies, and doing the change.
#include "sandbox/metadata_guard.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "sandbox/caller_files.h"
#include "sandbox/fork_safe.h"
#include "sandbox/run_local_ipc.h"
#include "sandbox/run_shares.h"

namespace metadata_guard {

namespace {

using caller_files::answer;
using caller_files::Fd;
using caller_files::let_through;
using caller_files::Place;
using caller_files::read_memory;
using caller_files::read_text;

constexpr long kNrPidfdSendSignal = 424;
constexpr long kNrPidfdOpen = 434;
constexpr uint32_t kSetOwner = 8;  // fcntl's F_SETOWN
// Ancestors walked up from a process before the guard gives up on it.
constexpr int kMaxGenerations = 4096;
constexpr uint32_t kNrFchmodat2 = 452;
constexpr uint32_t kNrSetxattrat = 463;
constexpr uint32_t kNrRemovexattrat = 466;
constexpr size_t kMaxAttributeName = 255;
constexpr size_t kMaxAttributeValue = 65536;

enum class Change { Mode, Owner, SetAttribute, RemoveAttribute, Times };
enum class Times { None, Utimbuf, Timeval, Timespec };

// How one call names its file and what it changes; argument numbers, -1
// where the call has no such argument.
struct Shape {
  uint32_t number;
  Change change;
  int dir;        // a folder descriptor the path is relative to
  int path;       // the path (a path form)
  int fd;         // the file's descriptor (a descriptor form)
  int flags;      // AT_ flags
  bool nofollow;  // the call never follows a final link (lchown, l*xattr)
  int first;      // the mode, owner, attribute name, or times
  Times times;
};

constexpr int kNone = -1;
constexpr Shape kShapes[] = {
#if defined(__NR_chmod)
    {__NR_chmod, Change::Mode, kNone, 0, kNone, kNone, false, 1, Times::None},
    {__NR_chown, Change::Owner, kNone, 0, kNone, kNone, false, 1, Times::None},
    {__NR_lchown, Change::Owner, kNone, 0, kNone, kNone, true, 1, Times::None},
    {__NR_utime, Change::Times, kNone, 0, kNone, kNone, false, 1, Times::Utimbuf},
    {__NR_utimes, Change::Times, kNone, 0, kNone, kNone, false, 1, Times::Timeval},
    {__NR_futimesat, Change::Times, 0, 1, kNone, kNone, false, 2, Times::Timeval},
#endif
    {__NR_fchmodat, Change::Mode, 0, 1, kNone, kNone, false, 2, Times::None},
    {kNrFchmodat2, Change::Mode, 0, 1, kNone, 3, false, 2, Times::None},
    {__NR_fchmod, Change::Mode, kNone, kNone, 0, kNone, false, 1, Times::None},
    {__NR_fchownat, Change::Owner, 0, 1, kNone, 4, false, 2, Times::None},
    {__NR_fchown, Change::Owner, kNone, kNone, 0, kNone, false, 1, Times::None},
    {__NR_setxattr, Change::SetAttribute, kNone, 0, kNone, kNone, false, 1, Times::None},
    {__NR_lsetxattr, Change::SetAttribute, kNone, 0, kNone, kNone, true, 1, Times::None},
    {__NR_fsetxattr, Change::SetAttribute, kNone, kNone, 0, kNone, false, 1, Times::None},
    {__NR_removexattr, Change::RemoveAttribute, kNone, 0, kNone, kNone, false, 1, Times::None},
    {__NR_lremovexattr, Change::RemoveAttribute, kNone, 0, kNone, kNone, true, 1, Times::None},
    {__NR_fremovexattr, Change::RemoveAttribute, kNone, kNone, 0, kNone, false, 1, Times::None},
    // A null path makes it a descriptor form (futimens): see serve_one.
    {__NR_utimensat, Change::Times, 0, 1, kNone, 3, false, 2, Times::Timespec},
};

const Shape* shape_of(uint32_t number) {
  for (const Shape& shape : kShapes) {
    if (shape.number == number) return &shape;
  }
  return nullptr;
}

// The times a call asks for, as utimensat takes them; `now` when it asks
// for the current time (a null pointer).
bool read_times(pid_t pid, Times kind, uint64_t address, timespec out[2], bool& now) {
  now = address == 0;
  if (now) return true;
  if (kind == Times::Utimbuf) {
    time_t pair[2];
    if (!read_memory(pid, address, pair, sizeof pair)) return false;
    out[0] = {pair[0], 0};
    out[1] = {pair[1], 0};
    return true;
  }
  if (kind == Times::Timeval) {
    timeval pair[2];
    if (!read_memory(pid, address, pair, sizeof pair)) return false;
    for (int i = 0; i < 2; ++i) {
      if (pair[i].tv_usec < 0 || pair[i].tv_usec >= 1000000) return false;
      out[i] = {pair[i].tv_sec, pair[i].tv_usec * 1000};
    }
    return true;
  }
  return read_memory(pid, address, out, 2 * sizeof(timespec));
}

// An attribute's value, read from the caller: too large for every thread's
// stack, and the supervisor is single-threaded.
unsigned char attribute_value[kMaxAttributeValue];

// What the change needs besides its file, read from the caller.
struct Request {
  uint64_t value = 0;   // the mode; the owner
  uint64_t value2 = 0;  // the group; the attribute flags
  char name[kMaxAttributeName + 1] = {};
  unsigned char* data = attribute_value;
  size_t data_size = 0;
  timespec times[2] = {};
  bool now = false;
};

// Reads the arguments of `shape` from `notif`; 0 or the errno to answer.
int read_request(const Shape& shape, const seccomp_notif& notif, Request& request) {
  const auto* args = notif.data.args;
  const pid_t pid = static_cast<pid_t>(notif.pid);
  switch (shape.change) {
    case Change::Mode:
      request.value = args[shape.first];
      // Set-id bits never: the filter refuses them before the guard.
      return (request.value & (S_ISUID | S_ISGID)) != 0 ? EPERM : 0;
    case Change::Owner:
      request.value = args[shape.first];
      request.value2 = args[shape.first + 1];
      return 0;
    case Change::SetAttribute:
      request.data_size = static_cast<size_t>(args[shape.first + 2]);
      request.value2 = args[shape.first + 3];
      if (request.data_size > kMaxAttributeValue) return E2BIG;
      if (request.data_size > 0 && !read_memory(pid, args[shape.first + 1], request.data, request.data_size)) {
        return EFAULT;
      }
      [[fallthrough]];
    case Change::RemoveAttribute:
      return read_text(pid, args[shape.first], request.name, sizeof request.name) ? 0 : ERANGE;
    case Change::Times:
      return read_times(pid, shape.times, args[shape.first], request.times, request.now) ? 0 : EINVAL;
  }
  return EINVAL;
}

// Makes the change on a descriptor the caller had open (a descriptor form):
// the kernel's own answer for that descriptor, an O_PATH one included.
int change_descriptor(const Shape& shape, int fd, const Request& request) {
  int result = 0;
  switch (shape.change) {
    case Change::Mode:
      result = ::fchmod(fd, static_cast<mode_t>(request.value));
      break;
    case Change::Owner:
      result = ::fchown(fd, static_cast<uid_t>(request.value), static_cast<gid_t>(request.value2));
      break;
    case Change::SetAttribute:
      result = ::fsetxattr(fd, request.name, request.data, request.data_size, static_cast<int>(request.value2));
      break;
    case Change::RemoveAttribute:
      result = ::fremovexattr(fd, request.name);
      break;
    case Change::Times:
      // futimens: a null path (the C library's declaration does not allow one).
      result = static_cast<int>(::syscall(SYS_utimensat, fd, nullptr, request.now ? nullptr : request.times, 0));
      break;
  }
  return result == 0 ? 0 : errno;
}

// Makes the change on a file found by a path (held as an O_PATH
// descriptor): through /proc/self/fd, which names that very file, or for a
// link itself through its folder.
int change_path(const Shape& shape, int object, const Place& place, const Request& request) {
  struct stat info {};
  if (::fstat(object, &info) != 0) return errno;
  const bool link = S_ISLNK(info.st_mode);
  char path[40];
  fork_safe::self_fd_path(object, path);
  int result = 0;
  switch (shape.change) {
    case Change::Mode:
      if (link) return EOPNOTSUPP;  // Linux has no mode of a link
      result = ::chmod(path, static_cast<mode_t>(request.value));
      break;
    case Change::Owner:
      result = ::fchownat(object, "", static_cast<uid_t>(request.value), static_cast<gid_t>(request.value2),
                          AT_EMPTY_PATH);
      break;
    case Change::SetAttribute:
      if (link) return EPERM;  // what the kernel answers for a user attribute of a link
      result = ::setxattr(path, request.name, request.data, request.data_size, static_cast<int>(request.value2));
      break;
    case Change::RemoveAttribute:
      if (link) return EPERM;
      result = ::removexattr(path, request.name);
      break;
    case Change::Times:
      if (link) {
        if (!place.folder.valid()) return EACCES;
        result = ::utimensat(place.folder.get(), place.name, request.now ? nullptr : request.times,
                             AT_SYMLINK_NOFOLLOW);
      } else {
        result = ::utimensat(AT_FDCWD, path, request.now ? nullptr : request.times, 0);
      }
      break;
  }
  return result == 0 ? 0 : errno;
}


// The answer to one call: 0 when done, else the errno.
int handle(const Shape& shape, const seccomp_notif& notif, int listener, const Roots& roots) {
  const auto* args = notif.data.args;
  Request request;
  if (int error = read_request(shape, notif, request); error != 0) return error;

  // The calling thread may be any of its process's: the answer is the same.
  Fd pidfd(caller_files::open_caller(static_cast<pid_t>(notif.pid)));
  if (!pidfd.valid()) return EACCES;
  // utimensat with no path is futimens: the folder argument is the file.
  const bool descriptor_form = shape.fd != kNone || (shape.number == __NR_utimensat && args[shape.path] == 0);
  if (descriptor_form) {
    const int number = shape.fd != kNone ? shape.fd : shape.dir;
    Fd file(caller_files::borrow_fd(pidfd.get(), args[number]));
    if (!file.valid()) return EBADF;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return ECANCELED;
    Place place;
    if (!caller_files::inside(file.get(), roots, place)) return EACCES;
    return change_descriptor(shape, file.get(), request);
  }

  char path[PATH_MAX];
  if (!read_text(static_cast<pid_t>(notif.pid), args[shape.path], path, sizeof path)) return ENAMETOOLONG;
  const uint64_t flags = shape.flags != kNone ? args[shape.flags] : 0;
  const bool nofollow = shape.nofollow || (flags & AT_SYMLINK_NOFOLLOW) != 0;
  const int64_t dirfd = shape.dir == kNone ? AT_FDCWD : static_cast<int64_t>(static_cast<int>(args[shape.dir]));
  Fd object;
  if (path[0] == '\0') {
    if ((flags & AT_EMPTY_PATH) == 0) return ENOENT;
    object.reset(dirfd == AT_FDCWD
                     ? caller_files::open_as_caller(static_cast<pid_t>(notif.pid), pidfd.get(), dirfd, ".", O_PATH)
                     : caller_files::borrow_fd(pidfd.get(), static_cast<uint64_t>(dirfd)));
  } else {
    // Resolved as the caller would: its working folder, its descriptors,
    // and its own /proc entries (the C library changes the mode of a
    // descriptor it holds through /proc/self/fd/N).
    object.reset(caller_files::open_as_caller(static_cast<pid_t>(notif.pid), pidfd.get(), dirfd, path,
                                              O_PATH | (nofollow ? O_NOFOLLOW : 0)));
  }
  if (!object.valid()) return -object.get();
  // Everything was read: the call may still be waiting, or it may have
  // gone, and its process number been taken by another.
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return ECANCELED;
  Place place;
  if (!caller_files::inside(object.get(), roots, place) || place.private_object) return EACCES;
  return change_path(shape, object.get(), place, request);
}

// ---- signals -----------------------------------------------------------------

// The state letter and parent of process (or thread) `pid` as /proc says;
// false when it is gone.
bool stat_of(pid_t pid, char& state, pid_t& parent) {
  char path[40];
  std::memcpy(path, "/proc/", 6);
  char* cursor = path + 6 + fork_safe::format_decimal(static_cast<unsigned long>(pid), path + 6);
  std::memcpy(cursor, "/stat", 6);
  Fd stat(::open(path, O_RDONLY | O_CLOEXEC));
  if (!stat.valid()) return false;
  char text[512];
  const ssize_t length = ::read(stat.get(), text, sizeof text - 1);
  if (length <= 0) return false;
  text[length] = '\0';
  // "pid (name) state parent ...": the name may hold anything, ")" included.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') return false;
  state = end[2];
  long number = 0;
  for (const char* digit = end + 4; *digit >= '0' && *digit <= '9'; ++digit) number = number * 10 + (*digit - '0');
  parent = static_cast<pid_t>(number);
  return true;
}

// The parent of process (or thread) `pid` as /proc says; -1 when it is gone.
pid_t parent_of(pid_t pid) {
  char state = 0;
  pid_t parent = -1;
  return stat_of(pid, state, parent) ? parent : -1;
}

// Whether process `pid` has ended and waits to be reaped.
bool ended(pid_t pid) {
  char state = 0;
  pid_t parent = -1;
  return !stat_of(pid, state, parent) || state == 'Z' || state == 'X';
}

// Whether `pid` is one of the run's processes: below the supervisor (this
// process), which is the run's subreaper, so whatever the run starts stays
// below it however its parents end.
bool in_run(pid_t pid) {
  const pid_t supervisor = ::getpid();
  if (pid <= 0 || pid == supervisor) return false;
  pid_t current = pid;
  for (int generation = 0; generation < kMaxGenerations; ++generation) {
    const pid_t parent = parent_of(current);
    if (parent == supervisor) return true;
    if (parent <= 1) return false;
    current = parent;
  }
  return false;
}

// The process a signal call names: a process, or (`group`) the leader of a
// process group. 0 when it names none the guard needs to check.
struct Target {
  pid_t pid = 0;
  bool group = false;
};

// A number as kill and F_SETOWN take it: a negative one names a group. The
// most negative names none (its negation does not exist).
Target process_or_group(uint64_t argument) {
  const auto value = static_cast<int32_t>(argument);
  if (value == INT32_MIN) return {};
  return value < 0 ? Target{-value, true} : Target{value, false};
}

Target target_of(const seccomp_notif& notif) {
  const auto* args = notif.data.args;
  const auto first = static_cast<pid_t>(static_cast<int32_t>(args[0]));
  switch (notif.data.nr) {
    case __NR_kill:
      return process_or_group(args[0]);
    case __NR_fcntl:
      if (static_cast<uint32_t>(args[1]) != kSetOwner) return {};
      return process_or_group(args[2]);
    case __NR_tkill:
    case __NR_tgkill:
    case __NR_rt_sigqueueinfo:
    case __NR_rt_tgsigqueueinfo:
    case kNrPidfdOpen:
    case __NR_prlimit64:
    case __NR_sched_setaffinity:
    case __NR_sched_setparam:
    case __NR_sched_setscheduler:
    case __NR_sched_setattr:
    case __NR_migrate_pages:
    case __NR_move_pages:
      return {first, false};
    case __NR_setpriority:
    case __NR_ioprio_set:
      // A group is named by its first process's number.
      return {static_cast<pid_t>(static_cast<int32_t>(args[1])), false};
    default:
      return {};
  }
}

// The calls whose first concern is which process they name: signals, and
// setting a process's limits, priority, processors or memory placement.
bool names_a_process(uint32_t number) {
  for (long call : {static_cast<long>(__NR_kill), static_cast<long>(__NR_tkill), static_cast<long>(__NR_tgkill),
                    static_cast<long>(__NR_rt_sigqueueinfo), static_cast<long>(__NR_rt_tgsigqueueinfo), kNrPidfdOpen,
                    static_cast<long>(__NR_fcntl), static_cast<long>(__NR_prlimit64),
                    static_cast<long>(__NR_sched_setaffinity), static_cast<long>(__NR_sched_setparam),
                    static_cast<long>(__NR_sched_setscheduler), static_cast<long>(__NR_sched_setattr),
                    static_cast<long>(__NR_migrate_pages), static_cast<long>(__NR_move_pages),
                    static_cast<long>(__NR_setpriority), static_cast<long>(__NR_ioprio_set)}) {
    if (number == static_cast<uint32_t>(call)) return true;
  }
  return false;
}


// A signal call (or F_SETOWN, or a call that sets a process's limits or
// scheduling) goes on only when the process it names is one of the run's;
// otherwise EPERM, what the kernel answers for a process the caller may
// not signal. What could change between the check and the call is which
// process a number names: the target is held by a pid descriptor across
// the check and must still be alive after it.
//   - A signal to one other process (kill) is sent by the supervisor
//     through that descriptor, which reaches the process checked whatever
//     becomes of its number. To the caller's own process it goes on: that
//     cannot end while its call waits.
//   - A process that has ended (a zombie) may be reaped by the run at any
//     moment and its number taken by a process outside, before a call let
//     on reaches it: such a call is answered here (a signal to it does
//     nothing, so it succeeds; its limits and priority are no more).
//   - Every other call is let on to the kernel (a thread-directed signal
//     has no other way on older kernels, and there are no pid-descriptor
//     forms of the limit and scheduling calls): its arguments are numbers
//     in registers the run cannot change after the check, and its target
//     was alive when checked; it could name another process only if that
//     one ended and was reaped and its number was handed out again in the
//     moment before the call resumes.
// Answers 0 when answered or let through, else the errno.
int handle_signal(const seccomp_notif& notif, int listener) {
  const Target target = target_of(notif);
  if (target.pid == 0) return EPERM;  // the filter sends only calls that name one
  Fd pin(static_cast<int>(::syscall(kNrPidfdOpen, target.pid, 0)));
  // No such process is no secret; one that exists outside the run is
  // answered as the kernel answers a process the caller may not signal.
  const bool missing = !pin.valid() && errno == ESRCH;
  if (!in_run(target.pid)) return missing ? ESRCH : EPERM;
  // A thread that is not a process's first cannot be held before Linux 6.9;
  // its process was found in the run all the same.
  if (pin.valid() && ::syscall(kNrPidfdSendSignal, pin.get(), 0, nullptr, 0) != 0 && errno == ESRCH) return ESRCH;
  const bool signal = notif.data.nr == __NR_kill || notif.data.nr == __NR_tkill || notif.data.nr == __NR_tgkill ||
                      notif.data.nr == __NR_rt_sigqueueinfo || notif.data.nr == __NR_rt_tgsigqueueinfo;
  if (pin.valid() && !target.group && ended(target.pid)) {
    // Still the process held (not yet reaped), so it was that one that ended.
    if (::syscall(kNrPidfdSendSignal, pin.get(), 0, nullptr, 0) != 0) return ESRCH;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return ECANCELED;
    if (!signal) return ESRCH;
    answer(listener, notif.id, 0);
    return 0;
  }
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return ECANCELED;
  // The caller's own process cannot end while its call waits, so its number
  // stays its own; and a signal sent to it from here would interrupt the
  // very call waiting for this answer.
  const bool own = target.pid == caller_files::process_of(static_cast<pid_t>(notif.pid));
  if (notif.data.nr == __NR_kill && !target.group && pin.valid() && !own) {
    const int number = static_cast<int>(notif.data.args[1]);
    const long sent = ::syscall(kNrPidfdSendSignal, pin.get(), number, nullptr, 0);
    answer(listener, notif.id, sent == 0 ? 0 : errno);
    return 0;
  }
  let_through(listener, notif.id);
  return 0;
}

}  // namespace

size_t guarded_calls(uint32_t* out, size_t capacity) noexcept {
  size_t count = 0;
  for (const Shape& shape : kShapes) {
    if (count < capacity) out[count++] = shape.number;
  }
  return count;
}

size_t unavailable_calls(uint32_t* out, size_t capacity) noexcept {
  size_t count = 0;
  for (uint32_t number : {kNrSetxattrat, kNrRemovexattrat}) {
    if (count < capacity) out[count++] = number;
  }
  return count;
}

bool available() noexcept {
  uint32_t action = SECCOMP_RET_USER_NOTIF;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

void serve_one(int listener, const Roots& roots, run_local_ipc::State* local, run_shares::Counter* shares) noexcept {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // The kernel may know a longer structure than this program was built
  // with; it writes that many bytes.
  alignas(seccomp_notif) unsigned char buffer[512] = {};
  if (sizes.seccomp_notif > sizeof buffer || sizes.seccomp_notif_resp > 256) return;
  auto* notif = reinterpret_cast<seccomp_notif*>(buffer);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0) return;  // gone, or nothing waiting
  if (shares != nullptr && shares->serve(listener, *notif)) return;
  const auto number = static_cast<uint32_t>(notif->data.nr);
  if (local != nullptr && run_local_ipc::handles(number)) {
    run_local_ipc::serve(*notif, listener, *local);
    return;
  }
  if (names_a_process(number)) {
    const int error = handle_signal(*notif, listener);
    if (error != 0 && error != ECANCELED) answer(listener, notif->id, error);
    return;
  }
  const Shape* shape = shape_of(number);
  const int error = shape == nullptr ? EACCES : handle(*shape, *notif, listener, roots);
  if (error == ECANCELED) return;
  answer(listener, notif->id, error);
}

}  // namespace metadata_guard
