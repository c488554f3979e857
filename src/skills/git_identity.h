// The user's git name and address in a run: a run's home is its own
// temporary folder, where git finds no identity, so `git commit` in a
// repository a skill makes would fail. They pass as the variables git takes
// for an author and a committer, read from the user's global git settings;
// nothing else of those settings reaches a run (credential helpers, tokens
// in remote addresses, signing keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace process {
struct Command;
}

namespace skills::execution {

struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

/// The [user] name and email of a git settings file's text (the last of
/// each wins, as git reads them; quotes and escapes undone). Includes are
/// not followed.
GitIdentity parse_git_identity(std::string_view text);

/// The user's identity: ~/.gitconfig, else $XDG_CONFIG_HOME/git/config
/// (~/.config/git/config), each value as the first of them that sets it.
GitIdentity user_git_identity();

/// Sets GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and
/// GIT_COMMITTER_EMAIL in `command` from user_git_identity(), each only
/// where the user has a value and the command sets none.
void give_git_identity(process::Command& command);

}  // namespace skills::execution
