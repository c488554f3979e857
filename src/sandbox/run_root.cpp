// Building a confined run's own root inside its mount namespace.
#include "sandbox/run_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "sandbox/fork_safe.h"

namespace run_root {

namespace {

// mount_setattr(2) (Linux 5.12), spelt out: the C library's <sys/mount.h>
// and the kernel's <linux/mount.h> cannot be included together here.
constexpr long kNrOpenTree = 428;
constexpr long kNrMoveMount = 429;
constexpr long kNrMountSetattr = 442;
constexpr unsigned kOpenTreeClone = 1;
constexpr unsigned kMoveMountFromEmptyPath = 0x00000004;
constexpr unsigned kAtRecursive = 0x8000;
constexpr uint64_t kAttrReadOnly = 0x00000001;
constexpr uint64_t kAttrNoSuid = 0x00000002;
constexpr uint64_t kAttrNoDev = 0x00000004;
struct MountAttr {
  uint64_t attr_set;
  uint64_t attr_clr;
  uint64_t propagation;
  uint64_t userns_fd;
};

// Where the new root is put together before it becomes the root: any
// folder will do (the mount is the namespace's own, and everything bound in
// is named by descriptor, so what it covers does not matter).
constexpr const char* kBaseCandidates[] = {"/tmp", "/mnt", "/usr"};

// The links every program expects in /dev.
constexpr Link kDevLinks[] = {{"/dev/fd", "/proc/self/fd"},
                              {"/dev/stdin", "/proc/self/fd/0"},
                              {"/dev/stdout", "/proc/self/fd/1"},
                              {"/dev/stderr", "/proc/self/fd/2"}};

// A path of the root being built: the base folder followed by a path inside.
class FullPath {
 public:
  FullPath(const char* base, const char* inside) {
    append(base);
    if (inside[0] == '/' && length_ > 0 && text_[length_ - 1] == '/') ++inside;
    append(inside);
  }
  const char* c_str() const { return text_; }
  bool fits() const { return fits_; }

 private:
  void append(const char* part) {
    const size_t size = std::strlen(part);
    if (length_ + size >= sizeof text_) {
      fits_ = false;
      return;
    }
    std::memcpy(text_ + length_, part, size + 1);
    length_ += size;
  }
  char text_[PATH_MAX + 64] = {};
  size_t length_ = 0;
  bool fits_ = true;
};

// Walks `target` below `base_fd`, making each folder on the way that is not
// there, and leaves a descriptor of the last folder in `*parent` and the last
// name in `name`. 0 or the errno.
int walk_to_parent(int base_fd, const char* target, int* parent, char* name) {
  int current = ::openat(base_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return errno;
  const char* cursor = target;
  for (;;) {
    while (*cursor == '/') ++cursor;
    const char* end = cursor;
    while (*end != '\0' && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - cursor);
    if (length == 0 || length > NAME_MAX || (length == 2 && cursor[0] == '.' && cursor[1] == '.')) {
      ::close(current);
      return EINVAL;
    }
    std::memcpy(name, cursor, length);
    name[length] = '\0';
    const char* rest = end;
    while (*rest == '/') ++rest;
    if (*rest == '\0') {
      *parent = current;
      return 0;
    }
    if (!(length == 1 && name[0] == '.')) {
      if (::mkdirat(current, name, 0755) != 0 && errno != EEXIST) {
        const int code = errno;
        ::close(current);
        return code;
      }
      const int next = ::openat(current, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int code = errno;
      ::close(current);
      if (next < 0) return code;
      current = next;
    }
    cursor = end;
  }
}

// Makes the folder or empty file a bind is mounted on. 0 or the errno.
int make_target(int base_fd, const char* target, bool directory) {
  int parent = -1;
  char name[NAME_MAX + 1];
  if (int code = walk_to_parent(base_fd, target, &parent, name); code != 0) return code;
  struct stat info {};
  int code = 0;
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int made = directory ? ::mkdirat(parent, name, 0755) : ::mknodat(parent, name, S_IFREG | 0644, 0);
    if (made != 0 && errno != EEXIST) code = errno;
  }
  ::close(parent);
  return code;
}

int make_link(int base_fd, const Link& link) {
  int parent = -1;
  char name[NAME_MAX + 1];
  if (int code = walk_to_parent(base_fd, link.path, &parent, name); code != 0) return code;
  const int code = ::symlinkat(link.text, parent, name) == 0 || errno == EEXIST ? 0 : errno;
  ::close(parent);
  return code;
}

// statfs(2) fills f_flags only where it sets this bit (the kernel's
// ST_VALID, which the C library does not name).
constexpr unsigned long kStatfsValid = 0x0020;

// The mount flags a read-only remount must keep: in a user namespace the
// flags the outside set on a mount are locked, and a remount that drops one
// is refused.
unsigned long kept_flags(const char* path) {
  struct statfs info {};
  if (::statfs(path, &info) != 0 || (info.f_flags & kStatfsValid) == 0) return MS_NOSUID | MS_NODEV;
  unsigned long flags = 0;
  if (info.f_flags & ST_NOSUID) flags |= MS_NOSUID;
  if (info.f_flags & ST_NODEV) flags |= MS_NODEV;
  if (info.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flags & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flags & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// Sets the mount at `path` and every mount below it read-only (a bound
// folder may hold mounts of its own); a device keeps its nodes usable.
// 0 or the errno.
int seal(const char* path, bool read_only, bool device) {
  MountAttr attr{};
  if (read_only) attr.attr_set |= kAttrReadOnly;
  if (!device) attr.attr_set |= kAttrNoSuid | kAttrNoDev;
  if (::syscall(kNrMountSetattr, AT_FDCWD, path, kAtRecursive, &attr, sizeof attr) == 0) return 0;
  if (errno != ENOSYS) return errno;
  if (!read_only) return 0;  // set-id and devices are refused by the other layers
  // Older kernels: the top mount alone.
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(path);
  if (!device) flags |= MS_NOSUID | MS_NODEV;
  return ::mount(nullptr, path, nullptr, flags, nullptr) == 0 ? 0 : errno;
}

// A detached copy of the mounts at and below what `fd` holds, as they are
// now: taken before the empty root is mounted on a folder of the outside,
// so a folder that holds that one is copied without it. The descriptor, or
// minus the errno.
int copy_tree(int fd) {
  const long tree = ::syscall(kNrOpenTree, fd, "", kOpenTreeClone | kAtRecursive | AT_EMPTY_PATH | O_CLOEXEC);
  return tree < 0 ? -errno : static_cast<int>(tree);
}

// Attaches the copied `tree` at `target` of the root being built. A link is
// mounted on the link at its place, never followed; there is nothing to
// seal on it (and sealing by its name would reach where it leads).
int bind(int tree, const char* base, const Bind& entry) {
  const FullPath full(base, entry.target);
  if (!full.fits()) return ENAMETOOLONG;
  if (::syscall(kNrMoveMount, tree, "", AT_FDCWD, full.c_str(), kMoveMountFromEmptyPath) != 0) return errno;
  if (entry.link) return 0;
  return seal(full.c_str(), !entry.writable, entry.device);
}

// The /proc of the caller's PID namespace, read-only: it holds the run's
// processes only, and nothing in it is for a run to set. Where the kernel
// refuses a new one (a /proc of the outside partly covered, as some
// containers leave it), the outside's is bound read-only instead
// (`*own` false): Landlock still lets a run read only its own entry and the
// few machine-wide files there.
int mount_proc(const char* base, bool* own) {
  const FullPath full(base, "/proc");
  *own = true;
  if (::mount("proc", full.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0) return 0;
  if (errno != EPERM && errno != EACCES) return errno;
  *own = false;
  if (::mount("/proc", full.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  return seal(full.c_str(), true, false);
}

// Covers each of `plan.covered` with an empty entry of mode 0: a folder with
// an empty read-only tmpfs, anything else with an empty file bound over it
// (made in the base, bound, and unlinked again, so the root does not show
// it). 0 or the errno.
int cover(const char* base, int base_fd, const Plan& plan) {
  constexpr const char* kEmpty = ".covered";
  bool made = false;
  int code = 0;
  for (size_t i = 0; i < plan.covered_count && code == 0; ++i) {
    const FullPath full(base, plan.covered[i]);
    if (!full.fits()) return ENAMETOOLONG;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      if (::mount("tmpfs", full.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "mode=000,size=4k") != 0) {
        code = errno;
      }
      continue;
    }
    if (!made) {
      if (::mknodat(base_fd, kEmpty, S_IFREG | 0000, 0) != 0 && errno != EEXIST) return errno;
      made = true;
    }
    const FullPath empty(base, "/.covered");
    if (::mount(empty.c_str(), full.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      code = errno;
      continue;
    }
    code = seal(full.c_str(), true, false);
  }
  if (made) ::unlinkat(base_fd, kEmpty, 0);
  return code;
}

// A terminal instance of the run's own: pseudo-terminals a run opens are
// numbered in it, and the outside's are not there to open. A kernel that
// refuses one leaves the run without pseudo-terminals. 0 or the errno.
int mount_terminals(const char* base, int base_fd) {
  if (int made = make_target(base_fd, "/dev/pts", true); made != 0) return made;
  const FullPath pts(base, "/dev/pts");
  if (::mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
    return 0;
  }
  return make_link(base_fd, Link{"/dev/ptmx", "pts/ptmx"});
}

}  // namespace

const char* step_name(Step step) noexcept {
  switch (step) {
    case Step::Unshare:
      return "making a mount namespace";
    case Step::Private:
      return "making the mounts private";
    case Step::Source:
      return "finding a folder to bind (it changed since the run was planned)";
    case Step::Base:
      return "mounting an empty root";
    case Step::Target:
      return "making a place to bind into";
    case Step::Bind:
      return "binding a folder into the root";
    case Step::Cover:
      return "covering a secret in the root";
    case Step::Link:
      return "making a link in the root";
    case Step::Dev:
      return "making /dev";
    case Step::Proc:
      return "mounting /proc";
    case Step::Pivot:
      return "entering the root";
    case Step::Seal:
      return "making the root read-only";
    case Step::None:
      break;
  }
  return "building the run's root";
}

// Where the kernel says what `fd` holds lies now, into `out` (PATH_MAX + 1
// bytes); 0 or the errno. A file or folder removed since has no place.
int place_of(int fd, char* out) {
  char link[40];
  fork_safe::self_fd_path(fd, link);
  const ssize_t length = ::readlink(link, out, PATH_MAX);
  if (length <= 0) return errno != 0 ? errno : ENOENT;
  out[length] = '\0';
  constexpr char kDeleted[] = " (deleted)";
  const size_t suffix = sizeof kDeleted - 1;
  if (out[0] != '/' || (static_cast<size_t>(length) > suffix && std::strcmp(out + length - suffix, kDeleted) == 0)) {
    return ESTALE;
  }
  return 0;
}

// Opens `source` in the caller's mount namespace (a link itself when
// `link`), checks it is what `held` holds, and copies its mounts
// (copy_tree); the copy, or minus the errno.
int reopen(int held, const char* source, bool link) {
  struct stat expected {}, found {};
  if (::fstat(held, &expected) != 0) return -errno;
  const int fd = ::open(source, O_PATH | O_CLOEXEC | (link ? O_NOFOLLOW : 0));
  if (fd < 0) return -errno;
  if (::fstat(fd, &found) != 0 || found.st_dev != expected.st_dev || found.st_ino != expected.st_ino) {
    ::close(fd);
    return -ESTALE;
  }
  const int tree = copy_tree(fd);
  ::close(fd);
  return tree;
}

int enter(const Plan& plan, Step* failed, bool* own_proc) noexcept {
  if (plan.bind_count > kMaxBinds) return E2BIG;
  // Where each bound file or folder lies, read while this process still
  // sees the outside's mounts (not on the stack: hundreds of paths).
  *failed = Step::Source;
  const size_t stride = PATH_MAX + 1;
  void* places = ::mmap(nullptr, plan.bind_count * stride + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (places == MAP_FAILED) return errno;
  auto place = [places, stride](size_t i) { return static_cast<char*>(places) + i * stride; };
  for (size_t i = 0; i < plan.bind_count; ++i) {
    if (int code = place_of(plan.binds[i].fd, place(i)); code != 0) return code;
  }
  *failed = Step::Unshare;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing done here may reach the outside's mounts, nor theirs this root.
  *failed = Step::Private;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // Copied before the empty root covers anything (it is mounted on a folder
  // of the outside); none is closed, the process ends with the run.
  *failed = Step::Source;
  int sources[kMaxBinds];
  for (size_t i = 0; i < plan.bind_count; ++i) {
    sources[i] = reopen(plan.binds[i].fd, place(i), plan.binds[i].link);
    if (sources[i] < 0) return -sources[i];
  }

  *failed = Step::Base;
  const char* base = nullptr;
  int code = ENOENT;
  for (const char* candidate : kBaseCandidates) {
    if (::mount("tmpfs", candidate, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=4m") == 0) {
      base = candidate;
      break;
    }
    code = errno;
  }
  if (base == nullptr) return code;
  const int base_fd = ::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return errno;

  auto failing = [base_fd](int error) {
    ::close(base_fd);
    return error;
  };
  *failed = Step::Target;
  for (const char* folder : {"/proc", "/dev", "/tmp"}) {
    if (int made = make_target(base_fd, folder, true); made != 0) return failing(made);
  }
  // A /tmp of the run's own: programs that put a file or a socket straight
  // into /tmp find it writable, and nobody else's is there. What is bound
  // below /tmp lands on top of it.
  *failed = Step::Base;
  {
    const FullPath tmp(base, "/tmp");
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) {
      return failing(errno);
    }
  }
  for (size_t i = 0; i < plan.bind_count; ++i) {
    const Bind& entry = plan.binds[i];
    *failed = Step::Target;
    if (int made = make_target(base_fd, entry.target, entry.directory); made != 0) return failing(made);
    *failed = Step::Bind;
    if (int bound = bind(sources[i], base, entry); bound != 0) {
      return failing(bound);
    }
  }
  *failed = Step::Cover;
  if (int covered = cover(base, base_fd, plan); covered != 0) return failing(covered);
  *failed = Step::Link;
  for (size_t i = 0; i < plan.link_count; ++i) {
    if (int made = make_link(base_fd, plan.links[i]); made != 0) return failing(made);
  }
  *failed = Step::Dev;
  for (const Link& link : kDevLinks) {
    if (int made = make_link(base_fd, link); made != 0) return failing(made);
  }
  if (int made = make_target(base_fd, "/dev/shm", true); made != 0) return failing(made);
  {
    const FullPath shm(base, "/dev/shm");
    if (::mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=64m") != 0) {
      return failing(errno);
    }
  }
  if (int made = mount_terminals(base, base_fd); made != 0) return failing(made);
  // Mounted while the outside's /proc is still in this namespace: the
  // kernel lets a user namespace mount a new /proc only where a whole one is
  // already visible.
  *failed = Step::Proc;
  bool own = false;
  if (int mounted = mount_proc(base, &own); mounted != 0) return failing(mounted);
  if (own_proc != nullptr) *own_proc = own;

  *failed = Step::Pivot;
  if (::fchdir(base_fd) != 0) return failing(errno);
  ::close(base_fd);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return errno;
  // The old root now lies over the new one; detached, nothing of it is left
  // to reach, whatever the caller still holds open by descriptor.
  if (::umount2(".", MNT_DETACH) != 0) return errno;
  if (::chdir("/") != 0) return errno;
  *failed = Step::Seal;
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return errno;
  }
  *failed = Step::None;
  return 0;
}

}  // namespace run_root
