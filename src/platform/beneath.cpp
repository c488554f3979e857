#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>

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
// The kernel refuses an absolute link and a ".." at the root alike with
// EXDEV under RESOLVE_BENEATH; the walk then tells which it was and follows
// an absolute link that names a place below the root.
constexpr uint64_t kFollowInside = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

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

// ---- Following the links that stay inside ----

Resolved resolve_failed(int error) {
  Resolved resolved;
  resolved.error = error;
  return resolved;
}

// The names of a path that are not "" or ".".
std::vector<std::string_view> plain_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece : raw_pieces(text)) {
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += '/';
    text += name;
  }
  return text;
}

// A link's text, read from the link `name` in `dir_fd` (or, with "", the
// link `dir_fd` itself, opened with O_PATH | O_NOFOLLOW). Fails with the
// errno; EINVAL when it is no link (any more).
struct LinkText {
  std::string text;
  int error = 0;
};
LinkText read_link(int dir_fd, const char* name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t got = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
    if (got < 0) return LinkText{{}, errno};
    if (static_cast<size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<size_t>(got));
      return LinkText{std::move(buffer), 0};
    }
    if (buffer.size() > PATH_MAX) return LinkText{{}, ENAMETOOLONG};
    buffer.resize(buffer.size() * 2);
  }
}

// The real path below `root_path` of a descriptor the kernel opened, as
// /proc shows it; none when /proc cannot tell (not mounted, the root moved
// meanwhile, a file already removed).
std::optional<std::string> names_below(int fd, std::string_view root_path) {
  if (!root_path.starts_with('/')) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (!S_ISDIR(info.st_mode) && info.st_nlink == 0)) return std::nullopt;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string shown(PATH_MAX + 1, '\0');
  ssize_t got = ::readlink(link, shown.data(), shown.size());
  if (got <= 0 || static_cast<size_t>(got) >= shown.size()) return std::nullopt;
  shown.resize(static_cast<size_t>(got));
  std::string_view top = root_path;
  while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
  if (top == "/") return shown.substr(1);
  if (shown == top) return std::string();
  if (shown.size() > top.size() && shown.starts_with(top) && shown[top.size()] == '/') {
    return shown.substr(top.size() + 1);
  }
  return std::nullopt;
}

// The walk that follows links: every name opened below the descriptor of
// the folder before it, without following a link; a link met on the way is
// read from the link itself and its text takes its place, from the folder
// it lies in (relative) or from the root (absolute, when it names a place
// below the root's path). Each name remembers the link whose text it came
// from, so a ".." that climbs above the root is put down to that link.
class LinkWalk {
 public:
  LinkWalk(const Root& root, int flags, mode_t mode) : root_(root), flags_(flags), mode_(mode) {}

  Resolved run(std::string_view relative) {
    std::vector<std::string_view> pieces = raw_pieces(relative);
    const bool wants_folder = (flags_ & O_DIRECTORY) != 0 || pieces.back().empty() || pieces.back() == "." ||
                              pieces.back() == "..";
    if (wants_folder && (flags_ & O_CREAT) != 0) return resolve_failed(EISDIR);
    for (std::string_view piece : pieces) {
      if (!piece.empty() && piece != ".") pending_.push_back({std::string(piece), -1});
    }
    const bool keep_final_link = (flags_ & O_NOFOLLOW) != 0 || ((flags_ & O_CREAT) != 0 && (flags_ & O_EXCL) != 0);
    Resolved out;
    while (!pending_.empty()) {
      Piece piece = std::move(pending_.front());
      pending_.pop_front();
      if (piece.name == "..") {
        if (held_.empty() && !back_in_by_name()) return climbed(piece.origin);
        if (!held_.empty()) {
          held_.pop_back();
          names_.pop_back();
        }
        continue;
      }
      const bool last = pending_.empty();
      if (!last || wants_folder) {
        UniqueFd next(::openat(current(), piece.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return resolve_failed(errno);
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return resolve_failed(errno);
        if (S_ISLNK(info.st_mode)) {
          if (last && keep_final_link) return resolve_failed(ELOOP);
          if (!follow(next.get(), "", piece.name, out)) return out;
          continue;
        }
        if (!S_ISDIR(info.st_mode)) return resolve_failed(ENOTDIR);
        held_.push_back(std::move(next));
        names_.push_back(std::move(piece.name));
        continue;
      }
      UniqueFd opened(::openat(current(), piece.name.c_str(), flags_ | O_NOFOLLOW | O_CLOEXEC, mode_));
      if (opened.valid()) {
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0) return resolve_failed(errno);
        if (!S_ISLNK(info.st_mode)) return reached(std::move(opened), piece.name);
        // O_PATH answers a final link itself.
        if (keep_final_link) return resolve_failed(ELOOP);
        if (!follow(opened.get(), "", piece.name, out)) return out;
        continue;
      }
      const int error = errno;
      // O_NOFOLLOW answers ELOOP for a final link: read it where it lies. A
      // name that is no link by now is looked at again, counted as a link
      // so a name changing for ever cannot hold the call.
      if (error != ELOOP || keep_final_link) return resolve_failed(error);
      if (!follow(current(), piece.name.c_str(), piece.name, out)) {
        if (out.error != EINVAL) return out;
        pending_.push_front(std::move(piece));
      }
    }
    // Nothing named below the folder reached (the root itself, a final
    // folder, or where ".." led back to): that folder, with the caller's
    // flags.
    UniqueFd opened(::openat(current(), ".", flags_ | O_CLOEXEC, mode_));
    if (!opened.valid()) return resolve_failed(errno);
    Resolved resolved;
    resolved.fd = std::move(opened);
    resolved.names = joined(names_);
    return resolved;
  }

 private:
  struct Piece {
    std::string name;
    int origin;  // the link whose text it came from (index into links_); -1: the caller's text
  };

  int current() const { return held_.empty() ? root_.fd : held_.back().get(); }

  Resolved reached(UniqueFd fd, const std::string& name) {
    Resolved resolved;
    resolved.fd = std::move(fd);
    resolved.names = names_.empty() ? name : joined(names_) + "/" + name;
    return resolved;
  }

  Resolved climbed(int origin) const {
    Resolved resolved = resolve_failed(EXDEV);
    if (origin >= 0) {
      resolved.link_out = true;
      resolved.link = links_[static_cast<size_t>(origin)];
    }
    return resolved;
  }

  // A ".." at the root climbs above it; what comes next may only climb
  // further and then name the root's own folders back down to it
  // ("../ws/a.txt" for a root named ws), as the real path of such a text is
  // inside. Then those pieces are taken and the walk goes on at the root,
  // the one already held: nothing above the root is ever opened. Whether
  // the climb came back is read from the root's real path alone.
  bool back_in_by_name() {
    const std::vector<std::string_view> top = plain_pieces(root_.path);
    if (!root_.path.starts_with('/')) return false;
    size_t ups = 1;
    while (ups - 1 < pending_.size() && pending_[ups - 1].name == "..") ++ups;
    if (ups > top.size() || pending_.size() < (ups - 1) + ups) return false;
    for (size_t i = 0; i < ups; ++i) {
      if (pending_[ups - 1 + i].name != top[top.size() - ups + i]) return false;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(2 * ups - 1));
    return true;
  }

  // The pieces of an absolute link's text below the root; none when it
  // names no place below the root's path, spelled as that path is (a ".."
  // or another spelling of the root counts as leading out).
  std::optional<std::vector<std::string_view>> below_root(std::string_view text) const {
    if (!root_.path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> top = plain_pieces(root_.path);
    const std::vector<std::string_view> pieces = plain_pieces(text);
    if (pieces.size() < top.size()) return std::nullopt;
    for (size_t i = 0; i < top.size(); ++i) {
      if (pieces[i] != top[i]) return std::nullopt;
    }
    return std::vector<std::string_view>(pieces.begin() + static_cast<std::ptrdiff_t>(top.size()), pieces.end());
  }

  // Puts the text of the link `name` (read through `dir_fd`) in its place.
  // False with `out` set when it cannot: too many links, the link gone or
  // no link any more (EINVAL), or an absolute text naming no place below
  // the root.
  bool follow(int dir_fd, const char* name, const std::string& shown, Resolved& out) {
    if (++links_followed_ > kMaxLinks) {
      out = resolve_failed(ELOOP);
      return false;
    }
    LinkText link = read_link(dir_fd, name);
    if (link.error != 0) {
      out = resolve_failed(link.error);
      return false;
    }
    links_.push_back(names_.empty() ? shown : joined(names_) + "/" + shown);
    const int origin = static_cast<int>(links_.size() - 1);
    std::vector<std::string_view> pieces;
    if (link.text.starts_with('/')) {
      auto below = below_root(link.text);
      if (!below) {
        out = climbed(origin);
        return false;
      }
      pieces = std::move(*below);
      held_.clear();
      names_.clear();
    } else {
      pieces = plain_pieces(link.text);
    }
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      pending_.push_front({std::string(*piece), origin});
    }
    return true;
  }

  const Root& root_;
  const int flags_;
  const mode_t mode_;
  std::deque<Piece> pending_;
  std::vector<UniqueFd> held_;        // the folders below the root, innermost last
  std::vector<std::string> names_;    // their names
  std::vector<std::string> links_;    // every link met, by its path below the root
  int links_followed_ = 0;
};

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

Resolved resolve(const Root& root, std::string_view relative, int flags, mode_t mode) {
  if (relative.find('\0') != std::string_view::npos) return resolve_failed(EINVAL);
  if (relative.starts_with('/')) return resolve_failed(EXDEV);
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  if (openat2_usable(root.fd)) {
    for (int attempt = 0; attempt < kOpenat2Tries; ++attempt) {
      long fd = call_openat2(root.fd, path.c_str(), flags | O_CLOEXEC, mode, kFollowInside);
      if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (fd < 0 && errno != EXDEV) return resolve_failed(errno);
      if (fd < 0) break;  // the walk tells what led out, or follows an absolute link inside
      Resolved resolved;
      resolved.fd = UniqueFd(static_cast<int>(fd));
      if ((flags & O_NOFOLLOW) != 0) {
        Opened checked = refuse_link(std::move(resolved.fd));
        if (!checked.ok()) return resolve_failed(checked.error);
        resolved.fd = std::move(checked.fd);
      }
      if (auto names = names_below(resolved.fd.get(), root.path)) {
        resolved.names = std::move(*names);
        return resolved;
      }
      // Where /proc cannot tell, the names come from a walk that only
      // looks; what was opened stays the answer.
      Resolved looked = LinkWalk(root, O_PATH | (flags & O_NOFOLLOW), 0).run(path);
      if (looked.ok()) {
        resolved.names = std::move(looked.names);
      } else if (auto names = normal_names(path)) {
        resolved.names = joined(*names);
      }
      return resolved;
    }
  }
  return LinkWalk(root, flags, mode).run(path);
}

Top open_from_top(std::string_view absolute) {
  Top top;
  if (!absolute.starts_with('/') || absolute.find('\0') != std::string_view::npos) {
    top.error = EINVAL;
    return top;
  }
  std::vector<UniqueFd> held;
  std::vector<std::string> names;
  UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash.valid()) {
    top.error = errno;
    return top;
  }
  const std::vector<std::string_view> pieces = plain_pieces(absolute);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "..") {
      if (!held.empty()) {
        held.pop_back();
        names.pop_back();
      }
      continue;
    }
    const int parent = held.empty() ? slash.get() : held.back().get();
    UniqueFd next(::openat(parent, std::string(pieces[i]).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next.valid() || ::fstat(next.get(), &info) != 0) {
      top.error = errno;
      return top;
    }
    if (S_ISLNK(info.st_mode)) {
      top.error = ELOOP;
      top.path = "/" + (names.empty() ? std::string(pieces[i]) : joined(names) + "/" + std::string(pieces[i]));
      return top;
    }
    if (!S_ISDIR(info.st_mode)) {
      top.error = i + 1 == pieces.size() ? ENOTDIR : ENOENT;
      return top;
    }
    held.push_back(std::move(next));
    names.emplace_back(pieces[i]);
  }
  top.fd = held.empty() ? std::move(slash) : std::move(held.back());
  top.path = "/" + joined(names);
  return top;
}

void use_openat2_for_testing(bool enabled) { openat2_allowed.store(enabled); }

}  // namespace beneath
