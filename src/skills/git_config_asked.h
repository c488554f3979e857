// A git settings file's text as the installed git itself reads it: the
// syntax is git's to decide (continued lines, quoting, escapes, the two
// header forms), so where git answers, what it lists is taken over any
// reading of our own.
#pragma once

#include <optional>
#include <string_view>

#include "skills/git_config.h"

namespace skills::git_config {

/// The settings of `text` in order, as `git config --no-includes --file -
/// --list -z` lists them: the installed git (the first on the program's search path
/// by an absolute entry) reads the text from its input under an
/// environment that gives it no other settings file, no repository and no
/// pager, so it reads nothing else and starts nothing; an include is
/// listed as a setting, not followed. A text git refuses answers no
/// settings and `complete` false, as git reading it stops. None where no
/// git answers (none installed, or it did not end in time). Answers are
/// kept by text, so the same file costs one git run.
std::optional<Parsed> read_by_git(std::string_view text);

/// read_by_git, or where no git answers, parse(): what a run's git
/// settings are made from.
Parsed read_as_git_does(std::string_view text);

}  // namespace skills::git_config
