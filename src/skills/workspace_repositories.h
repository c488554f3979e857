// The repositories inside a workspace, and what git loads or runs for each
// besides the files it tracks. The user's git runs a repository's hooks and
// the programs its settings name (a file-system monitor at every status,
// which a shell prompt runs at every cd) with the user's rights, wherever
// in the workspace the repository lies, so every one of them is found: each
// ".git" (a folder, a file naming a folder elsewhere, a link) and each
// folder that is a git folder by what it holds (a bare repository), judged
// by git's own rules: names as a case-folding file system matches them,
// objects and refs as anything git can enter (a link, an executable file),
// a commondir that supplies them from elsewhere, under any folder name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/git_config.h"

namespace skills::execution {

/// Whether `name` is what git looks for as `expected` ("HEAD", ".git", ...)
/// on a file system that folds case (exFAT, FAT, a case-insensitive
/// folder): the rule is kept on every file system, where it costs nothing
/// but a folder named ".GIT" being kept too.
bool same_git_name(std::string_view name, std::string_view expected);

/// Whether git takes the folder `folder` (held open) for a git folder, with
/// `adding` (a name about to be made in it, or empty) counted as there:
/// a HEAD (file or link) and either a commondir or both objects and refs,
/// each of those as anything git can enter (folder, link, executable file).
bool is_git_folder(int folder, std::string_view adding = {});

/// A repository found in a workspace.
struct GitEntry {
  enum class Kind { Folder, File, Link, Bare };
  /// A ".git" entry (Folder, File or Link: the entry itself, never
  /// followed), or a folder git takes for a git folder by its content
  /// (Bare). Below the searched folder as it was given.
  std::filesystem::path path;
  Kind kind = Kind::Folder;
  dev_t device = 0;
  ino_t inode = 0;
};

struct RepositorySearch {
  std::vector<GitEntry> entries;
  /// Folders that could not be listed (no read right): what git may find
  /// in them is not known, so each is kept whole.
  std::vector<std::filesystem::path> unlisted;
  /// Where the search had to stop (no descriptor left, a path longer than
  /// the kernel takes): what lies there was not looked at, so the search
  /// is no answer at all.
  std::optional<std::filesystem::path> unfinished;
  bool complete() const { return !unfinished; }
};

/// What one folder holds for the search.
struct FolderListing {
  /// Its ".git" entry, or the folder itself when it is a git folder by
  /// content.
  std::vector<GitEntry> found;
  std::vector<std::string> subfolders;
  /// The change times of its entries named as git's markers (HEAD,
  /// objects, refs, commondir), which change no folder when they change.
  std::vector<std::pair<std::string, struct statx_timestamp>> markers;
  dev_t device = 0;
  ino_t inode = 0;
  struct statx_timestamp changed {};
  /// The system's error number when it could not be listed whole.
  int error = 0;

  /// No right to list it: kept whole (RepositorySearch::unlisted).
  bool unlisted() const { return error == EACCES || error == EPERM; }
  /// Gone or replaced by a link meanwhile: nothing of it to search.
  bool gone() const { return error == ENOENT || error == ENOTDIR || error == ELOOP; }
};

/// Lists the folder `relative` below the workspace held open as `root`
/// (whose path `path` is), opened without following a link. `opened`, when
/// given, is called with the folder's descriptor before anything of it is
/// read (what changes after that is the caller's to learn of).
FolderListing list_folder(int root, const std::string& relative, const std::filesystem::path& path,
                          const std::function<void(int)>& opened = {});

/// Every repository below `workspace` (an absolute folder, links on its
/// own path already resolved). Links below it are not followed (where they
/// lead is searched where it lies, or lies outside), nor ".git" entries;
/// below a git folder found by its content everything is searched, its
/// objects included. Holds two descriptors at most, whatever the depth.
RepositorySearch find_repositories(const std::filesystem::path& workspace);

/// The repository the workspace lies in, if any: the nearest folder above
/// `workspace` that holds a ".git" or is a git folder by its content, as
/// git finds it from a folder inside. Its settings may name hooks or files
/// inside the workspace too.
std::optional<GitEntry> enclosing_repository(const std::filesystem::path& workspace);

/// The git folder `entry` stands for: the folder itself, the folder a
/// ".git" file names ("gitdir: <path>", relative to the file's folder), or
/// where a link leads (resolved). None when it names none.
std::optional<std::filesystem::path> git_folder_of(const GitEntry& entry);

/// The settings of the user's own git (the system's file, the global ones)
/// with what they include, which apply to every repository; the files
/// read (or named and missing) are added to `files` when given: a
/// workspace that holds ~/.gitconfig or what it includes keeps them.
std::vector<git_config::Setting> user_git_settings(std::vector<std::filesystem::path>* files = nullptr);

/// What git reads or runs for the repository `entry` besides its tracked
/// files, as absolute paths (links not resolved; some may not exist yet,
/// and what would appear there would be read): the entry, the git folder
/// it names and that folder's common folder, every configuration file they
/// include (recursively), the hooks folder `core.hooksPath` names, and the
/// files named by settings that start programs (git_config::names_a_command).
/// `user_settings` (user_git_settings) name paths relative to each
/// repository's top as well.
std::vector<std::filesystem::path> repository_loads(const GitEntry& entry,
                                                    const std::vector<git_config::Setting>& user_settings);

}  // namespace skills::execution
