#include "skills/kept_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "skills/workspace_index.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;

// Links one path is followed through at most, as the kernel's own walk.
constexpr int kMaxLinks = 40;

std::mutex g_mutex;
ServerLoadsSource g_source;  // under g_mutex

std::vector<fs::path> server_loads() {
  ServerLoadsSource source;
  {
    std::lock_guard lock(g_mutex);
    source = g_source;
  }
  return source ? source() : std::vector<fs::path>{};
}

// Where a path leads, name by name as the kernel walks it: each link on the
// way (where it lies, links before it resolved) and the end, which is the
// first name that is not there when one is missing. Nothing when the path
// cannot be followed (a loop, a file where a folder should be).
struct Walked {
  std::vector<fs::path> links;
  std::optional<fs::path> end;
  bool exists = false;
};

Walked walk(const fs::path& path) {
  Walked walked;
  std::deque<std::string> pending;
  for (const auto& part : path.lexically_normal().relative_path()) pending.push_back(part.string());
  fs::path current = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno == ENOENT) walked.end = next;
      return walked;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (!pending.empty() && !S_ISDIR(info.st_mode)) return walked;
      current = next;
      continue;
    }
    if (++links > kMaxLinks) return walked;
    walked.links.push_back(next);
    std::error_code error;
    const fs::path text = fs::read_symlink(next, error);
    if (error) return walked;
    std::vector<std::string> parts;
    for (const auto& part : text.lexically_normal()) parts.push_back(part.string());
    if (text.is_absolute()) {
      current = "/";
      parts.erase(parts.begin());
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  walked.end = current;
  walked.exists = true;
  return walked;
}

struct Collected {
  const fs::path& workspace;  // as the caller wrote it
  const fs::path& real;       // its real path
  Kept& kept;

  void keep(const fs::path& path) {
    if (path == real || !paths::contains(real, path)) return;
    const fs::path below = (workspace / path.lexically_relative(real)).lexically_normal();
    if (std::find(kept.paths.begin(), kept.paths.end(), below) == kept.paths.end()) kept.paths.push_back(below);
  }

  void add(const fs::path& candidate) {
    if (!candidate.is_absolute()) return;
    const Walked walked = walk(candidate);
    for (const auto& link : walked.links) keep(link);
    if (!walked.end) return;
    if (walked.exists && paths::contains(*walked.end, real)) {
      if (!kept.holder) kept.holder = *walked.end;
      return;
    }
    keep(*walked.end);
  }
};

}  // namespace

void set_server_loads_source(ServerLoadsSource source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

std::optional<std::string> Kept::refusal(const fs::path& workspace, bool is_zh) const {
  if (holder) {
    return i18n::replace_placeholder(
        i18n::format_with_display(is_zh, "skills.workspaceHoldsLoaded", "path", *holder), "{workspace}",
        paths::display(workspace));
  }
  if (unsearched) {
    return i18n::replace_placeholder(
        i18n::format_with_display(is_zh, "skills.workspaceUnsearched", "path", *unsearched), "{workspace}",
        paths::display(workspace));
  }
  return std::nullopt;
}

Kept kept_paths(const fs::path& workspace) {
  Kept kept;
  std::error_code error;
  const fs::path real = fs::weakly_canonical(workspace, error);
  if (error) return kept;
  Collected collected{workspace, real, kept};
  RepositorySearch search = held_repositories(real);
  kept.unsearched = search.unfinished;
  for (const auto& folder : search.unlisted) collected.add(folder);
  std::vector<fs::path> user_files;
  const auto user_settings = user_git_settings(&user_files);
  for (const auto& file : user_files) collected.add(file);
  for (const auto& entry : search.entries) {
    for (const auto& path : repository_loads(entry, user_settings)) collected.add(path);
  }
  kept.repositories = std::move(search.entries);
  if (auto around = enclosing_repository(real)) {
    for (const auto& path : repository_loads(*around, user_settings)) collected.add(path);
  }
  for (const auto& path : server_loads()) collected.add(path);
  return kept;
}

std::shared_ptr<const KeptSet> KeptSet::of(const Kept& kept, int root_fd, const fs::path& root_path, bool is_zh) {
  auto set = std::make_shared<KeptSet>();
  set->refusal_ = kept.refusal(root_path, is_zh);
  set->root_fd_ = process::UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  struct stat info {};
  if (::fstat(root_fd, &info) == 0) set->root_ = {info.st_dev, info.st_ino};
  for (const auto& path : kept.paths) {
    const fs::path below = path.lexically_relative(root_path);
    if (below.empty() || *below.begin() == "..") continue;
    const fs::path parent = below.parent_path();
    beneath::Opened folder = beneath::open(root_fd, parent.empty() ? "." : parent.native(), O_PATH | O_DIRECTORY);
    if (!folder.ok()) continue;
    struct stat entry {};
    if (::fstatat(folder.fd.get(), below.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
      set->entries_.push_back({entry.st_dev, entry.st_ino});
    } else if (errno == ENOENT && ::fstat(folder.fd.get(), &entry) == 0) {
      set->missing_.emplace_back(entry.st_dev, entry.st_ino, below.filename().string());
    }
  }
  return set;
}

bool KeptSet::kept(const Identity& identity) const {
  return std::find(entries_.begin(), entries_.end(), identity) != entries_.end();
}

// Whether the entry `entry` of `folder` stands where a name that must not
// be made lies (made since the list was drawn up).
bool KeptSet::missing_here(const Identity& folder, int folder_fd, const Identity& entry) const {
  for (const auto& [device, inode, name] : missing_) {
    if (device != folder.first || inode != folder.second) continue;
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        Identity{info.st_dev, info.st_ino} == entry) {
      return true;
    }
  }
  return false;
}

namespace {

// Whether making `name` in the folder would make it what git takes for a
// git folder (a HEAD with objects and refs, or with a commondir that
// supplies them; names as a case-folding file system matches them): the
// program's own writers make no repository, with its settings, by that
// road either.
bool completes_git_folder(int folder_fd, std::string_view name) {
  const bool marker = same_git_name(name, "HEAD") || same_git_name(name, "objects") ||
                      same_git_name(name, "refs") || same_git_name(name, "commondir");
  return marker && is_git_folder(folder_fd, name);
}

}  // namespace

bool KeptSet::covers(int folder_fd, std::string_view name) const {
  if (refusal_) return true;
  if (same_git_name(name, ".git") || completes_git_folder(folder_fd, name)) return true;
  struct stat info {};
  if (::fstat(folder_fd, &info) != 0) return true;
  Identity folder{info.st_dev, info.st_ino};
  if (::fstatat(folder_fd, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      kept({info.st_dev, info.st_ino})) {
    return true;
  }
  for (const auto& [device, inode, missing] : missing_) {
    if (device == folder.first && inode == folder.second && missing == name) return true;
  }
  // The folder and every folder above it, up to the root, by descriptor.
  process::UniqueFd current(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return true;
  for (;;) {
    if (kept(folder)) return true;
    if (folder == root_) return false;
    process::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid() || ::fstat(parent.get(), &info) != 0) return true;
    const Identity above{info.st_dev, info.st_ino};
    // Reached the top of the file system without meeting the root: the
    // folder was moved out from under it meanwhile.
    if (above == folder) return true;
    if (::fstatat(parent.get(), ".git", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        Identity{info.st_dev, info.st_ino} == folder) {
      return true;
    }
    if (missing_here(above, parent.get(), folder)) return true;
    current = std::move(parent);
    folder = above;
  }
}

bool KeptSet::covers_opened(int fd, std::string_view names) const {
  if (refusal_) return true;
  const std::string_view parent = names.substr(0, names.rfind('/') == std::string_view::npos ? 0 : names.rfind('/'));
  const std::string_view name = names.substr(names.rfind('/') == std::string_view::npos ? 0 : names.rfind('/') + 1);
  if (name.empty()) return covers(root_fd_.get(), ".");
  beneath::Opened folder = beneath::open(root_fd_.get(), parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
  if (!folder.ok()) return true;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 ||
      ::fstatat(folder.fd.get(), std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return true;
  }
  return covers(folder.fd.get(), name);
}

}  // namespace skills::execution
