#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace beneath {

namespace {

using process::UniqueFd;

#if defined(SYS_openat2)
constexpr long kOpenat2 = SYS_openat2;
#elif defined(__NR_openat2)
constexpr long kOpenat2 = __NR_openat2;
#else
constexpr long kOpenat2 = -1;
#endif

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The kernel answers EAGAIN for a path with ".." while anything on the
// system is renamed or mounted; a process renaming in a loop would make that
// the rule, so after a few tries the walk, which holds its own descriptors
// for "..", takes over.
constexpr int kOpenat2Tries = 8;

enum class Kernel { Unknown, Usable, Missing };
std::atomic<Kernel> kernel_state{Kernel::Unknown};
std::atomic<bool> openat2_allowed{true};

long call_openat2(int dir_fd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  if (kOpenat2 < 0) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  return ::syscall(kOpenat2, dir_fd, path, &how, sizeof how);
}

// Whether openat2 can be used at all: a missing system call (ENOSYS) and a
// container's filter (EPERM) both show on opening the folder itself, which
// cannot fail otherwise. Asked once.
bool openat2_usable(int root_fd) {
  if (!openat2_allowed.load()) return false;
  Kernel state = kernel_state.load();
  if (state != Kernel::Unknown) return state == Kernel::Usable;
  long fd = call_openat2(root_fd, ".", O_PATH | O_CLOEXEC, 0, kResolve);
  bool usable = fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG);
  if (fd >= 0) ::close(static_cast<int>(fd));
  kernel_state.store(usable ? Kernel::Usable : Kernel::Missing);
  return usable;
}

Opened failed(int error) { return Opened{UniqueFd(), error}; }

// O_PATH with O_NOFOLLOW answers a final link itself; that is a link on the
// way like any other.
Opened refuse_link(UniqueFd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (S_ISLNK(info.st_mode)) return failed(ELOOP);
  return Opened{std::move(fd), 0};
}

// The raw pieces between "/", empty ones kept: a final "" or "." means the
// path ends in a folder.
std::vector<std::string_view> raw_pieces(std::string_view relative) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = relative.find('/', start);
    pieces.push_back(relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

// The walk: every name below the one before, through descriptors this
// function holds, so ".." goes back to a folder it opened itself and cannot
// climb above the first.
Opened walk(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string_view> pieces = raw_pieces(relative);
  std::vector<std::string> names;
  for (std::string_view piece : pieces) {
    if (!piece.empty() && piece != ".") names.emplace_back(piece);
  }
  // A final "/" (or "." or "..") asks for a folder; open() checks that on
  // the descriptor. Created, it would be a file.
  const bool wants_folder = pieces.back().empty() || pieces.back() == "." || pieces.back() == "..";
  if (wants_folder && (flags & O_CREAT) != 0) return failed(EISDIR);

  std::vector<UniqueFd> held;  // the folders below the root, innermost last
  auto current = [&] { return held.empty() ? root_fd : held.back().get(); };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool last = i + 1 == names.size();
    if (name == "..") {
      if (held.empty()) return failed(EXDEV);
      held.pop_back();
      if (last) break;
      continue;
    }
    if (!last) {
      UniqueFd next(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return failed(errno);
      struct stat info {};
      if (::fstat(next.get(), &info) != 0) return failed(errno);
      if (S_ISLNK(info.st_mode)) return failed(ELOOP);
      if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
      held.push_back(std::move(next));
      continue;
    }
    UniqueFd opened(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened.valid()) return failed(errno);
    return refuse_link(std::move(opened));
  }
  // Nothing named below the folder reached (the root itself, or where ".."
  // led back to): open that folder again with the caller's flags.
  UniqueFd opened(::openat(current(), ".", flags | O_CLOEXEC, mode));
  if (!opened.valid()) return failed(errno);
  return Opened{std::move(opened), 0};
}

Opened by_kernel(int root_fd, const std::string& relative, int flags, mode_t mode, bool& gave_up) {
  for (int attempt = 0; attempt < kOpenat2Tries; ++attempt) {
    long fd = call_openat2(root_fd, relative.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode, kResolve);
    if (fd >= 0) return refuse_link(UniqueFd(static_cast<int>(fd)));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return failed(errno);
  }
  gave_up = true;
  return failed(EAGAIN);
}

}  // namespace

Opened open(int root_fd, std::string_view relative, int flags, mode_t mode) {
  if (relative.find('\0') != std::string_view::npos) return failed(EINVAL);
  if (relative.starts_with('/')) return failed(EXDEV);
  std::string path = relative.empty() ? std::string(".") : std::string(relative);
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  const bool wants_folder =
      (flags & O_CREAT) == 0 && ((flags & O_DIRECTORY) != 0 || last.empty() || last == "." || last == "..");
  // O_DIRECTORY would meet a link as "not a folder", and whether it was one
  // could only be asked again by name. Without it O_NOFOLLOW answers ELOOP
  // for a link every time; the type is checked on the descriptor, opened
  // non-blocking meanwhile so that a pipe cannot hold the open.
  int raw_flags = flags;
  if (wants_folder) {
    raw_flags &= ~O_DIRECTORY;
    if ((flags & O_PATH) == 0) raw_flags |= O_NONBLOCK;
  }
  Opened opened;
  bool walk_instead = !openat2_usable(root_fd);
  if (!walk_instead) opened = by_kernel(root_fd, path, raw_flags, mode, walk_instead);
  if (walk_instead) opened = walk(root_fd, path, raw_flags, mode);
  if (!opened.ok() || !wants_folder) return opened;
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0) return failed(errno);
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  if (raw_flags != flags && (flags & O_NONBLOCK) == 0 && (flags & O_PATH) == 0) {
    int status = ::fcntl(opened.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failed(errno);
  }
  return opened;
}

std::optional<std::vector<std::string>> normal_names(std::string_view relative) {
  std::vector<std::string> names;
  for (std::string_view piece : raw_pieces(relative)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.emplace_back(piece);
  }
  return names;
}

void use_openat2_for_testing(bool enabled) { openat2_allowed.store(enabled); }

}  // namespace beneath
