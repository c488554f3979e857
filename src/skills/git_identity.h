// The user's git name and address as the global settings files give them.
// A run does not get them as variables (git ranks those above a
// repository's own settings): it gets the settings themselves, as git reads
// them (user_settings.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace skills::execution
