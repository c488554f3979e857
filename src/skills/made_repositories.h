// Repositories a run made in its workspace. A run may make a repository
// where there was none (`git init` is ordinary work), and what it writes
// into the new git folder is its own; but once the run has ended the user's
// git would run that folder's hooks and the programs its settings name
// (a file-system monitor at every `git status`, which a shell prompt runs
// at every cd) with the user's rights. So after every run each repository
// that was not there before loses what would start a program, and the run's
// answer says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skills/workspace_repositories.h"

namespace skills::execution {

/// Settles what the run left in `workspace` (its path as the run was given
/// it), which held the repositories `before` (Kept::repositories) and kept
/// `kept` (Kept::paths) when the run started. For each repository found
/// now that was not there then: in its git folder (and the git folders of
/// submodules and worktrees inside it) every setting but the plain ones
/// git needs to work (format, branches, remotes' addresses, the user's name)
/// is taken out of `config` and `config.worktree`, and every hook but git's
/// own examples (`*.sample`) is removed; a `.git` file or link is settled
/// with the git folder it names when the run made that one too, and
/// removed otherwise (it may name the user's own repository, or a folder
/// that is none). Nothing inside `kept` is touched. Answers the catalogue text
/// "skills.madeRepositoriesSettled" naming them, or
/// "skills.madeRepositoriesUnsearched" when the workspace now holds more
/// entries than one search looks at; none when there was nothing to do.
std::optional<std::string> settle_made_repositories(const std::filesystem::path& workspace,
                                                    const std::vector<GitEntry>& before,
                                                    const std::vector<std::filesystem::path>& kept, bool is_zh);

}  // namespace skills::execution
