#include "skills/made_repositories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "skills/git_config.h"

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

// Removes `name` of the folder `folder` and everything below it, never
// through a link.
void remove_entry(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.valid()) {
      for (const auto& child : names_in(inner.get())) remove_entry(inner.get(), child);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(folder, name.c_str(), 0);
}

// Rewrites the configuration file `name` in `folder` down to its plain
// settings; one that is no regular file goes. Whether anything changed.
bool settle_config(int folder, const char* name) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > git_config::kMaxFileBytes) {
    remove_entry(folder, name);
    return true;
  }
  const std::optional<std::string> text = git_config::read_file(folder, name, false);
  if (!text) return false;
  git_config::Parsed parsed = git_config::parse(*text);
  const size_t all = parsed.settings.size();
  std::erase_if(parsed.settings, [](const git_config::Setting& setting) { return !is_plain(setting); });
  if (parsed.complete && parsed.settings.size() == all) return false;
  // Written beside it and renamed over it, so git never reads half a file.
  const std::string written = git_config::write(parsed.settings);
  const std::string temporary = std::string(name) + ".settling";
  ::unlinkat(folder, temporary.c_str(), 0);
  UniqueFd out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        info.st_mode & 0666));
  bool whole = out.valid();
  for (size_t at = 0; whole && at < written.size();) {
    const ssize_t put = ::write(out.get(), written.data() + at, written.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) whole = false;
    if (put > 0) at += static_cast<size_t>(put);
  }
  if (whole && ::renameat(folder, temporary.c_str(), folder, name) == 0) return true;
  // Where the plain settings cannot be written, none at all is safer than
  // the run's.
  ::unlinkat(folder, temporary.c_str(), 0);
  remove_entry(folder, name);
  return true;
}

// Removes every hook but git's examples, which git never runs.
bool settle_hooks(int folder) {
  struct stat info {};
  if (::fstatat(folder, "hooks", &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    remove_entry(folder, "hooks");
    return true;
  }
  UniqueFd hooks(::openat(folder, "hooks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!hooks.valid()) return false;
  bool changed = false;
  for (const auto& name : names_in(hooks.get())) {
    struct stat entry {};
    const bool example = name.ends_with(".sample") &&
                         ::fstatat(hooks.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode);
    if (example) continue;
    remove_entry(hooks.get(), name);
    changed = true;
  }
  return changed;
}

// Settles the git folder held as `folder` and the git folders git keeps
// inside one for submodules ("modules", nested) and worktrees.
bool settle_git_folder(int folder) {
  bool changed = false;
  std::vector<UniqueFd> pending;
  pending.emplace_back(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  size_t looked = 0;
  while (!pending.empty() && looked < kMaxFoldersLooked) {
    UniqueFd current = std::move(pending.back());
    pending.pop_back();
    if (!current.valid() || !is_directory(current.get())) continue;
    ++looked;
    changed |= settle_config(current.get(), "config");
    changed |= settle_config(current.get(), "config.worktree");
    changed |= settle_hooks(current.get());
    for (const char* inner : {"modules", "worktrees"}) {
      UniqueFd holder(::openat(current.get(), inner, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!holder.valid()) continue;
      // A submodule's name may hold "/": its git folder lies deeper.
      std::vector<UniqueFd> below;
      below.push_back(std::move(holder));
      while (!below.empty() && looked < kMaxFoldersLooked) {
        UniqueFd place = std::move(below.back());
        below.pop_back();
        ++looked;
        for (const auto& name : names_in(place.get())) {
          UniqueFd child(::openat(place.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!child.valid()) continue;
          struct stat head {};
          if (::fstatat(child.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) {
            pending.push_back(std::move(child));
          } else {
            below.push_back(std::move(child));
          }
        }
      }
    }
  }
  return changed;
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

std::optional<std::string> settle_made_repositories(const fs::path& workspace, const std::vector<GitEntry>& before,
                                                    const std::vector<fs::path>& kept, bool is_zh) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(workspace, error);
  if (error) return std::nullopt;
  const RepositorySearch search = find_repositories(real);
  std::vector<GitEntry> made;
  for (const auto& entry : search.entries) {
    if (!was_there(entry, before)) made.push_back(entry);
  }
  // The git folders the run made ("git init", or one made by its content).
  std::vector<fs::path> folders;
  for (const auto& entry : made) {
    if (entry.kind == GitEntry::Kind::Folder || entry.kind == GitEntry::Kind::Bare) folders.push_back(entry.path);
  }
  std::string settled;
  auto name = [&](const fs::path& path) {
    settled += (settled.empty() ? "" : ", ") + paths::display(path.lexically_relative(real));
  };
  for (const auto& entry : made) {
    if (entry.kind == GitEntry::Kind::Folder || entry.kind == GitEntry::Kind::Bare) {
      if (inside_kept(entry.path, real, workspace, kept)) continue;
      UniqueFd held(::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (held.valid() && settle_git_folder(held.get())) name(entry.path);
      continue;
    }
    // A ".git" file or link: one naming a git folder the run made (a
    // worktree's, a submodule's, "git init --separate-git-dir") is settled
    // with it; one naming anything else, the user's own repositories and
    // folders that are none included, is taken away. Settling a folder it
    // names would let a run have the program rewrite files it may not.
    std::optional<fs::path> folder = git_folder_of(entry);
    if (folder) folder = fs::weakly_canonical(*folder, error);
    const bool with_made = folder && !error && std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
      return paths::contains(f, *folder);
    });
    if (with_made) continue;
    UniqueFd parent(::open(entry.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.valid()) remove_entry(parent.get(), entry.path.filename().string());
    name(entry.path);
  }
  if (!search.complete) {
    return i18n::format_with_int(is_zh, "skills.madeRepositoriesUnsearched", "count",
                                 static_cast<int64_t>(kMaxSearchedEntries));
  }
  if (settled.empty()) return std::nullopt;
  return i18n::format_with_text(is_zh, "skills.madeRepositoriesSettled", "paths", settled);
}

}  // namespace skills::execution
