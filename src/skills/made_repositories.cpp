#include "skills/made_repositories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "skills/git_config.h"
#include "skills/workspace_index.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// Folders of one git folder looked through for the git folders of
// submodules and worktrees inside it; a run that made more gets the rest
// of them settled by their own hooks folder and configuration alone.
constexpr size_t kMaxFoldersLooked = 4096;

// Settings git needs to work and that start nothing. Whatever else a run
// wrote goes, whether or not this version of git knows a way to make it
// start a program: a list of what is harmless cannot fall behind git.
bool is_plain(const git_config::Setting& setting) {
  const std::string& section = setting.section;
  const std::string& key = setting.key;
  const bool plain = setting.subsection.empty();
  if (section == "core" && plain) {
    for (std::string_view known : {"repositoryformatversion", "filemode", "bare", "logallrefupdates", "ignorecase",
                                   "precomposeunicode", "symlinks", "autocrlf", "eol", "safecrlf", "quotepath",
                                   "sharedrepository"}) {
      if (key == known) return true;
    }
    return false;
  }
  if (section == "extensions" && plain) return key == "objectformat" || key == "refstorage";
  if (section == "remote" && !plain) {
    for (std::string_view known : {"url", "pushurl", "fetch", "push", "tagopt", "prune", "mirror"}) {
      if (key == known) return true;
    }
    return false;
  }
  if (section == "branch" && !plain) {
    return key == "remote" || key == "merge" || key == "rebase" || key == "pushremote" || key == "description";
  }
  if (section == "submodule" && !plain) return key == "url" || key == "active" || key == "branch";
  if (section == "user" && plain) return key == "name" || key == "email";
  if (section == "init" && plain) return key == "defaultbranch";
  return false;
}

// What the kernel says of an entry: its change time, and its birth where
// the file system keeps one.
struct Times {
  bool there = false;
  struct statx_timestamp changed {};
  std::optional<struct statx_timestamp> born;
};

Times times_of(int folder, const char* name) {
  Times times;
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name, flags, STATX_CTIME | STATX_BTIME, &info) != 0) return times;
  times.there = true;
  times.changed = info.stx_ctime;
  if ((info.stx_mask & STATX_BTIME) != 0) times.born = info.stx_btime;
  return times;
}

bool at_or_after(const struct statx_timestamp& time, const struct timespec& since) {
  return time.tv_sec > since.tv_sec ||
         (time.tv_sec == since.tv_sec && static_cast<long>(time.tv_nsec) >= since.tv_nsec);
}

// Whether `name` in `folder` was made or changed since the run started.
bool changed_since(int folder, const char* name, const struct timespec& since) {
  const Times times = times_of(folder, name);
  return times.there && at_or_after(times.changed, since);
}

bool is_directory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in a folder held open.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Whether the folder held open was there before the run: born before it
// where the file system says, else holding an entry left unchanged since
// (renaming or linking an entry changes it, so such an entry was in place
// before the run, and its folder with it).
bool existed_before(int folder, const struct timespec& since) {
  const Times own = times_of(folder, "");
  if (!own.there) return true;
  if (own.born) return !at_or_after(*own.born, since);
  if (!at_or_after(own.changed, since)) return true;
  for (const auto& name : names_in(folder)) {
    const Times entry = times_of(folder, name.c_str());
    if (entry.there && !at_or_after(entry.changed, since)) return true;
  }
  return false;
}

constexpr std::string_view kAside = ".set-aside";

// Renames `name` in `folder` to a name git never reads ("<name>.set-aside",
// numbered when that is taken), never over anything. The new name, or none.
std::optional<std::string> set_aside(int folder, const std::string& name) {
  for (int number = 1; number <= 100; ++number) {
    const std::string aside = name + std::string(kAside) + (number == 1 ? "" : "-" + std::to_string(number));
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// What one settling did, by path below the workspace.
struct Record {
  std::vector<std::string> set_aside;
  void add(const fs::path& where, const std::string& name) { set_aside.push_back((where / name).string()); }
};

// Sets aside the configuration file `name` of `folder` (shown as `where`)
// when it changed during the run and holds more than plain settings, and
// writes those in its place.
void settle_config(int folder, const char* name, const fs::path& where, const struct timespec& since,
                   Record& record) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !changed_since(folder, name, since)) return;
  std::optional<std::string> text;
  if (S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= git_config::kMaxFileBytes) {
    text = git_config::read_file(folder, name, false);
  }
  std::vector<git_config::Setting> plain;
  if (text) {
    git_config::Parsed parsed = git_config::parse(*text);
    const size_t all = parsed.settings.size();
    std::erase_if(parsed.settings, [](const git_config::Setting& setting) { return !is_plain(setting); });
    if (parsed.complete && parsed.settings.size() == all) return;
    plain = std::move(parsed.settings);
  }
  if (!set_aside(folder, name)) return;
  record.add(where, name);
  if (plain.empty()) return;
  // Where the plain settings cannot be written, none at all is what is left.
  const std::string written = git_config::write(plain);
  UniqueFd out(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0666));
  for (size_t at = 0; out.valid() && at < written.size();) {
    const ssize_t put = ::write(out.get(), written.data() + at, written.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    at += static_cast<size_t>(put);
  }
}

// Sets aside every hook made or changed during the run but git's
// examples, which git never runs.
void settle_hooks(int folder, const fs::path& where, const struct timespec& since, Record& record) {
  struct stat info {};
  if (::fstatat(folder, "hooks", &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    if (changed_since(folder, "hooks", since) && set_aside(folder, "hooks")) record.add(where, "hooks");
    return;
  }
  UniqueFd hooks(::openat(folder, "hooks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!hooks.valid()) return;
  for (const auto& name : names_in(hooks.get())) {
    struct stat entry {};
    const bool example = name.ends_with(".sample") &&
                         ::fstatat(hooks.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode);
    if (example || name.find(kAside) != std::string::npos) continue;
    if (!changed_since(hooks.get(), name.c_str(), since)) continue;
    if (set_aside(hooks.get(), name)) record.add(where / "hooks", name);
  }
}

// Settles the git folder held as `folder` (shown as `where`), which
// appeared during the run, and the git folders git keeps inside one for
// submodules ("modules", nested) and worktrees. The top one's commondir is
// set aside (a repository's own git folder has none; one would have git
// read configuration and hooks from elsewhere); a worktree's names its
// repository's, which is this one.
void settle_git_folder(int folder, const fs::path& where, const struct timespec& since, Record& record) {
  struct Pending {
    UniqueFd fd;
    fs::path where;
    bool top;
  };
  std::vector<Pending> pending;
  pending.push_back({UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), where, true});
  size_t looked = 0;
  while (!pending.empty() && looked < kMaxFoldersLooked) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    if (!current.fd.valid() || !is_directory(current.fd.get())) continue;
    ++looked;
    const int fd = current.fd.get();
    settle_config(fd, "config", current.where, since, record);
    settle_config(fd, "config.worktree", current.where, since, record);
    settle_hooks(fd, current.where, since, record);
    for (const auto& name : names_in(fd)) {
      if (!same_git_name(name, "commondir") || !changed_since(fd, name.c_str(), since)) continue;
      if (current.top || current.where.parent_path().filename() != "worktrees") {
        if (set_aside(fd, name)) record.add(current.where, name);
      }
    }
    for (const char* inner : {"modules", "worktrees"}) {
      UniqueFd holder(::openat(fd, inner, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!holder.valid()) continue;
      // A submodule's name may hold "/": its git folder lies deeper.
      std::vector<std::pair<UniqueFd, fs::path>> below;
      below.emplace_back(std::move(holder), current.where / inner);
      while (!below.empty() && looked < kMaxFoldersLooked) {
        auto [place, place_where] = std::move(below.back());
        below.pop_back();
        ++looked;
        for (const auto& name : names_in(place.get())) {
          UniqueFd child(::openat(place.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!child.valid()) continue;
          struct stat head {};
          if (::fstatat(child.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) {
            pending.push_back({std::move(child), place_where / name, false});
          } else {
            below.emplace_back(std::move(child), place_where / name);
          }
        }
      }
    }
  }
}

// A folder that was there before the run and is a git folder now: what
// made it one and changed during the run is set aside, nothing else.
void unmake_git_folder(int folder, const fs::path& where, const struct timespec& since, Record& record) {
  for (const auto& name : names_in(folder)) {
    const bool marker = same_git_name(name, "HEAD") || same_git_name(name, "commondir") ||
                        same_git_name(name, "objects") || same_git_name(name, "refs");
    if (!marker || !changed_since(folder, name.c_str(), since)) continue;
    if (set_aside(folder, name)) record.add(where, name);
  }
}

bool was_there(const GitEntry& entry, const std::vector<GitEntry>& before) {
  return std::any_of(before.begin(), before.end(), [&](const GitEntry& old) {
    return old.path == entry.path && old.device == entry.device && old.inode == entry.inode;
  });
}

bool inside_kept(const fs::path& path, const fs::path& real, const fs::path& workspace,
                 const std::vector<fs::path>& kept) {
  const fs::path below = (workspace / path.lexically_relative(real)).lexically_normal();
  return std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return paths::contains(k, below); });
}

}  // namespace

struct timespec change_clock_now() {
  // File times come from the coarse clock (or a finer one that is never
  // behind it), so a change after this moment is stamped at or after it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

std::optional<std::string> settle_made_repositories(const fs::path& workspace, const std::vector<GitEntry>& before,
                                                    const std::vector<fs::path>& kept, const struct timespec& since,
                                                    bool is_zh) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(workspace, error);
  if (error) return std::nullopt;
  const RepositorySearch search = held_repositories(real);
  std::vector<GitEntry> found;
  for (const auto& entry : search.entries) {
    if (!was_there(entry, before) && !inside_kept(entry.path, real, workspace, kept)) found.push_back(entry);
  }
  Record record;
  // The git folders that appeared during the run ("git init", or one made
  // by its content), settled; those that were plain folders before, unmade.
  std::vector<fs::path> appeared;
  for (const auto& entry : found) {
    if (entry.kind != GitEntry::Kind::Folder && entry.kind != GitEntry::Kind::Bare) continue;
    UniqueFd held(::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) continue;
    const fs::path where = entry.path.lexically_relative(real);
    if (existed_before(held.get(), since)) {
      unmake_git_folder(held.get(), where, since, record);
    } else {
      appeared.push_back(entry.path);
      settle_git_folder(held.get(), where, since, record);
    }
  }
  for (const auto& entry : found) {
    if (entry.kind == GitEntry::Kind::Folder || entry.kind == GitEntry::Kind::Bare) continue;
    // A ".git" file or link: one naming a git folder that appeared with it
    // (a worktree's, a submodule's, "git init --separate-git-dir") is
    // settled with that; one naming anything else (the user's own
    // repository, a folder that is none) is set aside. Settling a folder
    // it names would have the program rewrite what the run may not.
    std::optional<fs::path> folder = git_folder_of(entry);
    if (folder) folder = fs::weakly_canonical(*folder, error);
    const bool with_made = folder && !error && std::any_of(appeared.begin(), appeared.end(), [&](const fs::path& f) {
      return paths::contains(f, *folder);
    });
    if (with_made) continue;
    UniqueFd parent(::open(entry.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string name = entry.path.filename().string();
    if (!parent.valid() || !changed_since(parent.get(), name.c_str(), since)) continue;
    if (set_aside(parent.get(), name)) record.add(entry.path.parent_path().lexically_relative(real), name);
  }
  std::string named;
  for (const auto& path : record.set_aside) {
    named += (named.empty() ? "" : ", ") + paths::display(fs::path(path).lexically_normal());
  }
  if (search.unfinished) {
    const std::string stop = i18n::format_with_display(is_zh, "skills.madeRepositoriesUnsearched", "path",
                                                       *search.unfinished);
    if (named.empty()) return stop;
    return i18n::format_with_text(is_zh, "skills.madeRepositoriesSettled", "paths", named) + "\n" + stop;
  }
  if (named.empty()) return std::nullopt;
  return i18n::format_with_text(is_zh, "skills.madeRepositoriesSettled", "paths", named);
}

}  // namespace skills::execution
