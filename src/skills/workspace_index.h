// The repositories of a workspace held between tool calls. Every call of a
// tool that writes, and every run before and after, must know every
// repository in the workspace; searching the whole project for them each
// time costs a walk of every entry (over a second at 85,000 entries under
// load). The folders a search listed are held instead, each with the change
// time the kernel gave it, and at the next look only the folders whose
// change time moved are listed again: adding, removing or renaming an entry
// changes its folder's change time, which no process can set back, and
// making a marker file executable changes its own, which is held as well.
#pragma once

#include <cstddef>
#include <filesystem>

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

}  // namespace skills::execution
