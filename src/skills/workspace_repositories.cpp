#include "skills/workspace_repositories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/text.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

std::atomic<size_t> g_budget{kMaxSearchedEntries};

// Includes deeper than this are a loop (git stops at 10 as well).
constexpr int kMaxIncludeDepth = 10;

// The folder a one-line file names: a ".git" file ("gitdir: <path>") or a
// git folder's "commondir" ("<path>"), relative to the file's folder.
std::optional<fs::path> named_folder(const fs::path& file, std::string_view prefix) {
  auto text = git_config::read_file(AT_FDCWD, file.c_str(), true);
  if (!text) return std::nullopt;
  std::string line = text::trim(text->substr(0, text->find('\n')));
  if (!line.starts_with(prefix)) return std::nullopt;
  const fs::path named{text::trim(line.substr(prefix.size()))};
  if (named.empty()) return std::nullopt;
  return (named.is_absolute() ? named : file.parent_path() / named).lexically_normal();
}

std::optional<fs::path> home() { return dirs::home_dir(); }

// A path value of a setting as git expands it: "~/" is the home folder, a
// relative one lies below `base`.
std::optional<fs::path> expanded(const std::string& value, const fs::path& base) {
  if (value.empty()) return std::nullopt;
  if (value == "~" || value.starts_with("~/")) {
    auto folder = home();
    if (!folder) return std::nullopt;
    return (*folder / value.substr(value.size() > 1 ? 2 : 1)).lexically_normal();
  }
  if (value.starts_with("%(prefix)/")) return std::nullopt;
  const fs::path path{value};
  return (path.is_absolute() ? path : base / path).lexically_normal();
}

// The settings of `file` and of what it includes, in order; each file
// read (or named and missing) is added to `files`.
void read_with_includes(const fs::path& file, int depth, std::vector<git_config::Setting>& settings,
                        std::vector<fs::path>& files) {
  files.push_back(file);
  if (depth > kMaxIncludeDepth) return;
  auto text = git_config::read_file(AT_FDCWD, file.c_str(), true);
  if (!text) return;
  for (auto& setting : git_config::parse(*text).settings) {
    if (git_config::includes_a_file(setting) && setting.value) {
      if (auto included = expanded(*setting.value, file.parent_path())) {
        read_with_includes(*included, depth + 1, settings, files);
      }
      continue;
    }
    settings.push_back(std::move(setting));
  }
}

// The paths `settings` name for a repository whose hooks and commands run
// at `top`.
void named_paths(const std::vector<git_config::Setting>& settings, const fs::path& top, std::vector<fs::path>& out) {
  for (const auto& setting : settings) {
    if (!setting.value) continue;
    if (setting.section == "core" && setting.key == "hookspath") {
      if (auto folder = expanded(*setting.value, top)) out.push_back(*folder);
      continue;
    }
    if (!git_config::names_a_command(setting)) continue;
    for (const auto& word : git_config::command_paths(*setting.value)) {
      // A word naming a folder ("cd /srv && …") is no program.
      std::error_code error;
      auto file = expanded(word, top);
      if (file && !fs::is_directory(*file, error)) out.push_back(*file);
    }
  }
}

// One folder of the search: held open while its subfolders are searched.
struct Frame {
  UniqueFd fd;
  fs::path path;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

// Lists `frame`'s folder: records its ".git" entry, or the folder itself
// when it is a git folder by content, and notes its subfolders. False when
// the budget ran out.
bool list(Frame& frame, RepositorySearch& search, size_t& left) {
  const int copy = ::fcntl(frame.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return true;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return true;
  }
  bool head = false;
  bool objects = false;
  bool refs = false;
  bool dot_git = false;
  bool within_budget = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (left == 0) {
      within_budget = false;
      break;
    }
    --left;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN || name == ".git") {
      struct stat info {};
      if (::fstatat(frame.fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISLNK(info.st_mode) ? DT_LNK
             : S_ISREG(info.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      if (name == ".git") {
        const auto kind = type == DT_DIR   ? GitEntry::Kind::Folder
                          : type == DT_LNK ? GitEntry::Kind::Link
                                           : GitEntry::Kind::File;
        search.entries.push_back({frame.path / ".git", kind, info.st_dev, info.st_ino});
        dot_git = true;
        continue;
      }
    }
    if (name == "HEAD" && (type == DT_REG || type == DT_LNK)) head = true;
    if (name == "objects" && type == DT_DIR) objects = true;
    if (name == "refs" && type == DT_DIR) refs = true;
    if (type == DT_DIR) frame.subfolders.emplace_back(name);
  }
  ::closedir(dir);
  // git takes a folder holding HEAD, objects and refs for a git folder.
  // What lies below it is searched all the same (a run could make the
  // workspace itself look like one), but for its objects.
  if (head && objects && refs && !dot_git) {
    struct stat info {};
    if (::fstat(frame.fd.get(), &info) == 0) {
      search.entries.push_back({frame.path, GitEntry::Kind::Bare, info.st_dev, info.st_ino});
    }
    std::erase(frame.subfolders, "objects");
  }
  return within_budget;
}

}  // namespace

void set_search_budget_for_testing(std::optional<size_t> entries) {
  g_budget.store(entries.value_or(kMaxSearchedEntries));
}

RepositorySearch find_repositories(const fs::path& workspace) {
  RepositorySearch search;
  size_t left = g_budget.load();
  // Depth first, one folder held open per level.
  std::vector<Frame> stack;
  Frame top{UniqueFd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), workspace, {}, 0};
  if (!top.fd.valid()) return search;
  if (!list(top, search, left)) {
    search.complete = false;
    return search;
  }
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& folder = stack.back();
    if (folder.next == folder.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = folder.subfolders[folder.next++];
    Frame child{UniqueFd(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                folder.path / name, {}, 0};
    if (!child.fd.valid()) continue;
    if (!list(child, search, left)) {
      search.complete = false;
      break;
    }
    stack.push_back(std::move(child));
  }
  return search;
}

std::optional<GitEntry> enclosing_repository(const fs::path& workspace) {
  for (fs::path folder = workspace.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat info {};
    const fs::path git = folder / ".git";
    if (::lstat(git.c_str(), &info) == 0) {
      const auto kind = S_ISDIR(info.st_mode)   ? GitEntry::Kind::Folder
                        : S_ISLNK(info.st_mode) ? GitEntry::Kind::Link
                                                : GitEntry::Kind::File;
      return GitEntry{git, kind, info.st_dev, info.st_ino};
    }
    struct stat head {}, objects {}, refs {};
    if (::lstat((folder / "HEAD").c_str(), &head) == 0 && ::stat((folder / "objects").c_str(), &objects) == 0 &&
        S_ISDIR(objects.st_mode) && ::stat((folder / "refs").c_str(), &refs) == 0 && S_ISDIR(refs.st_mode) &&
        ::stat(folder.c_str(), &info) == 0) {
      return GitEntry{folder, GitEntry::Kind::Bare, info.st_dev, info.st_ino};
    }
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> git_folder_of(const GitEntry& entry) {
  std::error_code error;
  switch (entry.kind) {
    case GitEntry::Kind::Folder:
    case GitEntry::Kind::Bare:
      return entry.path;
    case GitEntry::Kind::File:
      return named_folder(entry.path, "gitdir:");
    case GitEntry::Kind::Link: {
      fs::path target = fs::canonical(entry.path, error);
      if (error || !fs::is_directory(target, error)) return std::nullopt;
      return target;
    }
  }
  return std::nullopt;
}

std::vector<git_config::Setting> user_git_settings() {
  std::vector<fs::path> files;
  if (!env::get("GIT_CONFIG_NOSYSTEM")) files.emplace_back(env::get("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  if (auto global = env::get("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else {
    auto xdg = env::get("XDG_CONFIG_HOME");
    if (xdg && fs::path(*xdg).is_absolute()) {
      files.push_back(fs::path(*xdg) / "git" / "config");
    } else if (auto folder = home()) {
      files.push_back(*folder / ".config" / "git" / "config");
    }
    if (auto folder = home()) files.push_back(*folder / ".gitconfig");
  }
  std::vector<git_config::Setting> settings;
  std::vector<fs::path> read;
  for (const auto& file : files) read_with_includes(file, 0, settings, read);
  return settings;
}

std::vector<fs::path> repository_loads(const GitEntry& entry, const std::vector<git_config::Setting>& user_settings) {
  std::vector<fs::path> loads{entry.path};
  const fs::path top = entry.kind == GitEntry::Kind::Bare ? entry.path : entry.path.parent_path();
  auto folder = git_folder_of(entry);
  if (!folder) return loads;
  loads.push_back(*folder);
  fs::path common = *folder;
  if (auto named = named_folder(*folder / "commondir", "")) {
    common = *named;
    loads.push_back(common);
  }
  std::vector<git_config::Setting> settings;
  std::vector<fs::path> files;
  read_with_includes(common / "config", 0, settings, files);
  if (common != *folder) read_with_includes(*folder / "config", 0, settings, files);
  read_with_includes(*folder / "config.worktree", 0, settings, files);
  loads.insert(loads.end(), files.begin(), files.end());
  named_paths(settings, top, loads);
  named_paths(user_settings, top, loads);
  return loads;
}

}  // namespace skills::execution
