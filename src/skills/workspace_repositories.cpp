#include "skills/workspace_repositories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/beneath.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/text.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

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

// Python files at a repository's top read for what they import, at most,
// and the bytes read of each: a module's imports are a few lines near its
// start.
constexpr size_t kMaxModulesRead = 64;
constexpr std::streamsize kMaxModuleBytes = 1 << 20;

bool is_identifier(std::string_view word) {
  if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// The top-level names of the modules `text` (Python source) imports by an
// absolute import statement ("import a.b as c, d", "from a.b import c");
// relative ones stay inside a package, which is kept with its folder.
std::vector<std::string> imported_names(std::string_view text) {
  std::vector<std::string> names;
  auto first_part = [](std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == '(')) item.remove_prefix(1);
    return std::string(item.substr(0, item.find_first_of(". \t,)")));
  };
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    for (size_t at = 0; at <= line.size();) {
      const size_t stop = std::min(line.find(';', at), line.size());
      std::string_view statement = line.substr(at, stop - at);
      at = stop + 1;
      while (!statement.empty() && (statement.front() == ' ' || statement.front() == '\t')) statement.remove_prefix(1);
      if (statement.starts_with("import ") || statement.starts_with("import\t")) {
        statement.remove_prefix(7);
        for (size_t item = 0; item <= statement.size();) {
          const size_t comma = std::min(statement.find(',', item), statement.size());
          const std::string name = first_part(statement.substr(item, comma - item));
          if (is_identifier(name)) names.push_back(name);
          item = comma + 1;
        }
      } else if (statement.starts_with("from ") || statement.starts_with("from\t")) {
        statement.remove_prefix(5);
        const std::string name = first_part(statement);
        if (is_identifier(name)) names.push_back(name);
      }
    }
  }
  // Imports by a name written out in a call: importlib.import_module("a.b")
  // and __import__("a"); a relative one (".b") stays inside its package.
  for (std::string_view call : {std::string_view("import_module("), std::string_view("__import__(")}) {
    for (size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
      size_t quote = at + call.size();
      while (quote < text.size() && (text[quote] == ' ' || text[quote] == '\t')) ++quote;
      if (quote >= text.size() || (text[quote] != '"' && text[quote] != '\'')) continue;
      const size_t end = text.find(text[quote], quote + 1);
      if (end == std::string_view::npos) continue;
      const std::string_view written = text.substr(quote + 1, end - quote - 1);
      const std::string name(written.substr(0, written.find('.')));
      if (is_identifier(name)) names.push_back(name);
    }
  }
  return names;
}

// The names of the entries of `folder` (none where it cannot be listed).
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::optional<std::string> read_module(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxModuleBytes), '\0');
  in.read(text.data(), kMaxModuleBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// What a Python module a kept command runs from the top (`-m NAME`, a
// script named alone) loads from there as well: Python puts the folder it
// runs from first on its path, so every module it imports, its own
// helpers and the standard library's alike, is looked for at the top
// first (as a source file, bytecode beside it, an extension module or a
// package), and what the modules found there import in turn. Each such
// spelling is kept, a missing one as a name that must not be made, with
// the bytecode cache Python reads for a source file there.
void python_top_imports(const fs::path& top, const std::vector<std::string>& local_names,
                        std::vector<fs::path>& out) {
  std::vector<fs::path> pending;
  std::vector<std::string> seen;
  bool python = false;
  // An extension module's name carries the interpreter it was built for
  // ("name.cpython-311-x86_64-linux-gnu.so"): those at the top are taken
  // from its listing, whatever interpreter the command runs.
  std::optional<std::vector<std::string>> at_top;
  auto import_name = [&](const std::string& name) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.push_back(name);
    for (const char* suffix : {".py", ".pyc", ".so", ".abi3.so"}) out.push_back(top / (name + suffix));
    if (!at_top) at_top = entry_names(top);
    const std::string stem = name + ".";
    for (const auto& entry : *at_top) {
      if (entry.size() <= stem.size() + 3 || !entry.starts_with(stem) || !entry.ends_with(".so")) continue;
      const std::string_view tag(entry.data() + stem.size(), entry.size() - stem.size() - 3);
      if (tag.find('.') == std::string_view::npos) out.push_back(top / entry);
    }
    out.push_back(top / name / "__init__.py");
    pending.push_back(top / (name + ".py"));
    pending.push_back(top / name / "__init__.py");
  };
  for (const auto& name : local_names) {
    if (!name.ends_with(".py")) continue;
    python = true;
    const std::string module = name.substr(0, name.size() - 3);
    // "-m NAME" runs NAME through runpy, imported once the top is first on
    // the path.
    if (std::find(local_names.begin(), local_names.end(), module) != local_names.end()) {
      import_name(module);
      import_name("runpy");
    } else {
      pending.push_back(top / name);
    }
  }
  if (!python) return;
  out.push_back(top / "__pycache__");
  for (size_t read = 0; !pending.empty() && read < kMaxModulesRead;) {
    const fs::path file = pending.back();
    pending.pop_back();
    const auto text = read_module(file);
    if (!text) continue;
    ++read;
    for (const auto& name : imported_names(*text)) import_name(name);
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
    // What the command reads from the top it runs in (a script or a
    // module by its name alone); an alias without "!" is git's own command.
    if (setting.section == "alias" && !setting.value->starts_with('!')) continue;
    const std::vector<std::string> names = git_config::command_local_names(*setting.value);
    for (const auto& name : names) out.push_back(top / name);
    python_top_imports(top, names, out);
  }
}

// What an entry is, for the search: its type, looked up where the folder
// listing does not say, and the execute bits git's access(X_OK) test sees.
struct EntryKind {
  bool folder = false;
  bool link = false;
  bool file = false;
  bool executable_file = false;
};

EntryKind kind_of(int folder, const char* name, unsigned char type) {
  EntryKind kind;
  if (type == DT_DIR) {
    kind.folder = true;
    return kind;
  }
  if (type == DT_LNK) {
    kind.link = true;
    return kind;
  }
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return kind;
  kind.folder = S_ISDIR(info.st_mode);
  kind.link = S_ISLNK(info.st_mode);
  kind.file = S_ISREG(info.st_mode);
  kind.executable_file = kind.file && (info.st_mode & 0111) != 0;
  return kind;
}

// What of git's markers one folder holds.
struct Markers {
  bool head = false;
  bool objects = false;
  bool refs = false;
  bool commondir = false;
  bool dot_git = false;

  // Notes `name` (of kind `kind`), as git's is_git_directory tests it:
  // HEAD read as a file or a link, objects and refs entered (access X_OK,
  // which a link or an executable file passes), a commondir read as a file.
  // Links are not followed here, so any link counts.
  void note(std::string_view name, const EntryKind& kind) {
    const bool enterable = kind.folder || kind.link || kind.executable_file;
    if (same_git_name(name, "HEAD") && (kind.file || kind.link)) head = true;
    if (same_git_name(name, "objects") && enterable) objects = true;
    if (same_git_name(name, "refs") && enterable) refs = true;
    if (same_git_name(name, "commondir") && (kind.file || kind.link)) commondir = true;
  }
  bool git_folder() const { return head && (commondir || (objects && refs)); }
};

bool marker_name(std::string_view name) {
  return same_git_name(name, "HEAD") || same_git_name(name, "objects") || same_git_name(name, "refs") ||
         same_git_name(name, "commondir");
}

}  // namespace

FolderListing list_folder(int root, const std::string& relative, const fs::path& path,
                          const std::function<void(int)>& on_open) {
  FolderListing listing;
  beneath::Opened opened = beneath::open(root, relative, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) {
    listing.error = opened.error;
    return listing;
  }
  const int fd = opened.fd.get();
  if (on_open) on_open(fd);
  struct statx own {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME | STATX_INO, &own) == 0) {
    listing.device = makedev(own.stx_dev_major, own.stx_dev_minor);
    listing.inode = own.stx_ino;
    listing.changed = own.stx_ctime;
  }
  DIR* dir = ::fdopendir(opened.fd.release());
  if (dir == nullptr) {
    listing.error = errno;
    ::close(fd);
    return listing;
  }
  Markers markers;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (same_git_name(name, ".git")) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto kind = S_ISDIR(info.st_mode)   ? GitEntry::Kind::Folder
                        : S_ISLNK(info.st_mode) ? GitEntry::Kind::Link
                                                : GitEntry::Kind::File;
      listing.found.push_back({path / std::string(name), kind, info.st_dev, info.st_ino});
      markers.dot_git = true;
      continue;
    }
    if (marker_name(name)) {
      // Its own change time too: making a file executable changes no folder.
      struct statx info {};
      if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_CTIME, &info) == 0) {
        listing.markers.emplace_back(std::string(name), info.stx_ctime);
      }
    }
    if (type == DT_UNKNOWN || (type == DT_REG && marker_name(name))) {
      const EntryKind kind = kind_of(fd, entry->d_name, type);
      markers.note(name, kind);
      if (kind.folder) listing.subfolders.emplace_back(name);
      continue;
    }
    if (marker_name(name)) markers.note(name, kind_of(fd, entry->d_name, type));
    if (type == DT_DIR) listing.subfolders.emplace_back(name);
  }
  listing.error = errno;
  // A folder git takes for a git folder by its content. What lies below it
  // is searched all the same: a repository may lie anywhere, its objects
  // folder included.
  if (markers.git_folder() && !markers.dot_git) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) listing.found.push_back({path, GitEntry::Kind::Bare, info.st_dev, info.st_ino});
  }
  ::closedir(dir);
  return listing;
}

bool same_git_name(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(expected[i])) return false;
  }
  return true;
}

bool is_git_folder(int folder, std::string_view adding) {
  // Opened anew for listing: `folder` may be an O_PATH descriptor, which
  // lists nothing. One that cannot be listed counts as a git folder.
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return true;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return true;
  }
  Markers markers;
  if (!adding.empty()) {
    EntryKind any;
    any.folder = any.file = true;
    markers.note(adding, any);
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (marker_name(entry->d_name)) markers.note(entry->d_name, kind_of(folder, entry->d_name, entry->d_type));
  }
  ::closedir(dir);
  return markers.git_folder();
}

RepositorySearch find_repositories(const fs::path& workspace) {
  RepositorySearch search;
  UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    search.unfinished = workspace;
    return search;
  }
  // Depth first by names below the root; only the folder being listed is
  // held open, so no depth runs out of descriptors.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const fs::path path = relative.empty() ? workspace : workspace / relative;
    FolderListing listing = list_folder(root.get(), relative, path);
    if (listing.unlisted()) {
      search.unlisted.push_back(path);
      continue;
    }
    if (listing.gone()) continue;
    if (listing.error != 0) {
      search.unfinished = path;
      return search;
    }
    search.entries.insert(search.entries.end(), listing.found.begin(), listing.found.end());
    for (auto& name : listing.subfolders) pending.push_back(relative.empty() ? name : relative + "/" + name);
  }
  return search;
}

std::optional<GitEntry> enclosing_repository(const fs::path& workspace) {
  for (fs::path folder = workspace.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.valid()) {
      // ".git" as a case-folding file system would find it as well.
      struct stat info {};
      for (const char* name : {".git", ".GIT", ".Git"}) {
        if (::fstatat(held.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto kind = S_ISDIR(info.st_mode)   ? GitEntry::Kind::Folder
                          : S_ISLNK(info.st_mode) ? GitEntry::Kind::Link
                                                  : GitEntry::Kind::File;
        return GitEntry{folder / name, kind, info.st_dev, info.st_ino};
      }
      if (is_git_folder(held.get()) && ::fstat(held.get(), &info) == 0) {
        return GitEntry{folder, GitEntry::Kind::Bare, info.st_dev, info.st_ino};
      }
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

std::vector<git_config::Setting> user_git_settings(std::vector<fs::path>* files_read) {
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
  if (files_read != nullptr) files_read->insert(files_read->end(), read.begin(), read.end());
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
