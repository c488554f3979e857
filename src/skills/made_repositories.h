// Repositories that appeared in a workspace while a run went. A run may
// make a repository where there was none (`git init` is ordinary work), and
// what it writes into the new git folder is its own; but once the run has
// ended the user's git would run that folder's hooks and the programs its
// settings name (a file-system monitor at every `git status`, which a shell
// prompt runs at every cd) with the user's rights. So after every run what
// would start a program is set aside, by what the kernel says changed
// during the run (change times, which no process can set back): nothing
// that was there before the run is removed or rewritten, and nothing is
// deleted at all. What is set aside keeps its name with ".set-aside" added,
// which git never reads, so the user can take it back.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skills/workspace_repositories.h"

namespace skills::execution {

/// The moment a run starts, on the clock the kernel stamps changes of
/// files with: whatever changes after it has a change time at or after it.
struct timespec change_clock_now();

/// Settles what appeared in `workspace` (its path as the run was given it)
/// since `since` (change_clock_now before the run), which held the
/// repositories `before` (Kept::repositories) and kept `kept` (Kept::paths)
/// then. For each repository found now that was not there:
///  - a folder that was there before the run and has become a git folder
///    keeps everything; only the entries that made it one and changed
///    during the run (HEAD, commondir, objects, refs) are set aside;
///  - a git folder that appeared during the run (and those of submodules
///    and worktrees inside it) has its `config` and `config.worktree` set
///    aside when they hold more than the plain settings git needs to work
///    (format, branches, remotes' addresses, the user's name), a file of
///    those written in their place, and every hook but git's own examples
///    (`*.sample`) and a `commondir` set aside;
///  - a `.git` file or link that appeared is left where it names such a git
///    folder, and set aside otherwise.
/// Only entries whose change time is at or after `since` are touched;
/// nothing inside `kept`. Answers the catalogue text
/// "skills.madeRepositoriesSettled" naming what was set aside, or
/// "skills.madeRepositoriesUnsearched" naming the folder where the search
/// had to stop; none when there was nothing to do.
std::optional<std::string> settle_made_repositories(const std::filesystem::path& workspace,
                                                    const std::vector<GitEntry>& before,
                                                    const std::vector<std::filesystem::path>& kept,
                                                    const struct timespec& since, bool is_zh);

}  // namespace skills::execution
