// The repositories of a workspace held between tool calls. Every call of a
// tool that writes, and every run before and after, must know every
// repository in the workspace; searching the whole project for them each
// time costs a walk of every entry (over a second at 85,000 entries under
// load). The folders a search listed are held instead, each with the change
// time the kernel gave it, and at the next look only the folders whose
// change time moved are listed again: adding, removing or renaming an entry
// changes its folder's change time, which no process can set back, and
// making a marker file executable changes its own, which is held as well.
// A look at every folder's change time is still one call into the kernel
// per folder (13 ms at 85,000 entries), so each held folder also gets a
// kernel watch (inotify), laid before it is listed, while a share of the
// user's watches is left: a look then reads what the watches reported and
// looks at those folders and the unwatched ones alone. Where the reports
// cannot be trusted (events lost, the mount table changed: a folder
// mounted over reports nothing) that look goes by every change time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "skills/workspace_repositories.h"

namespace skills::execution {

/// Every repository below `workspace` (an absolute folder, links on its
/// own path already resolved), as find_repositories answers, from the
/// search held for that folder brought up to date: only the folders whose
/// change time moved since they were listed are listed again, with what
/// was made below them. A workspace seen for the first time, or whose
/// held search had to stop, is searched whole.
RepositorySearch held_repositories(const std::filesystem::path& workspace);

/// Forgets every held search (tests, and the benchmark's cold look).
void forget_held_repositories();

/// How many folders were listed by the last held_repositories call (for
/// tests and the benchmark).
size_t folders_listed_last();

/// How many folders the last held_repositories call looked at by their
/// change time (for tests and the benchmark).
size_t folders_looked_last();

/// How many kernel watches the held searches have laid (for tests: none
/// where the kernel gave no watch instance).
size_t watches_laid();

/// Tests: the watches every held search may lay together (none: a quarter
/// of the user's, as the kernel says); forgets every held search.
void set_watch_budget_for_testing(std::optional<size_t> budget);

}  // namespace skills::execution
