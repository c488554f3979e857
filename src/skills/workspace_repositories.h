// The repositories inside a workspace, and what git loads or runs for each
// besides the files it tracks. The user's git runs a repository's hooks and
// the programs its settings name (a file-system monitor at every status,
// which a shell prompt runs at every cd) with the user's rights, wherever
// in the workspace the repository lies, so every one of them is found: each
// ".git" (a folder, a file naming a folder elsewhere, a link) and each
// folder that is a git folder by what it holds (a bare repository).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "skills/git_config.h"

namespace skills::execution {

/// Entries one search looks at, at most: a workspace holding more is not
/// searched to its end (RepositorySearch::complete).
inline constexpr size_t kMaxSearchedEntries = 2'000'000;

/// Makes the search stop after `entries` (nullopt: kMaxSearchedEntries).
void set_search_budget_for_testing(std::optional<size_t> entries);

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
  /// False when the workspace held more than the budget: what lies past
  /// it was not looked at.
  bool complete = true;
};

/// Every repository below `workspace` (an absolute folder, links on its
/// own path already resolved). Links below it are not followed (where they
/// lead is searched where it lies, or lies outside), nor ".git" entries;
/// below a git folder found by its content only its objects are skipped.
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
/// with what they include, which apply to every repository.
std::vector<git_config::Setting> user_git_settings();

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
