// The user's settings as a run's programs read them, without the user's
// secrets. A run's home is a folder of its own (its temporary folder), so
// what programs look for in the home is put there: git's settings as git
// reads them (the global file, the XDG one, what they include, with "~"
// and relative paths made the user's), the registries' and package
// indexes' settings with every token, password and credential line taken
// out (copies), and folders with no secret in them (matplotlib's and
// fontconfig's settings, the user's fonts, the user site-packages) linked to
// where they are and given to read. Git's identity is never passed as
// variables: git ranks them above every settings file, a repository's own
// `user.email` and an includeIf's work address included.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace confinement {
struct Rules;
}

namespace skills::execution {

/// `text` of the git settings file `file` (its path as git names it) as a
/// run reads it from where the copies of what it includes are: read as
/// the installed git reads it (git_config::read_as_git_does; a file git
/// refuses gives nothing), include and includeIf paths made absolute as
/// git makes them ("~" the user's home `home`, "~name" that user's home, a
/// relative path the folder of `file`), each included file copied the same
/// way by `include` (which answers the copy's path, or empty to drop the
/// include), includeIf conditions' "~", "~name" and "./" made absolute;
/// credential sections, extra HTTP headers, token and password keys and
/// sections whose address carries a password left out, and the user
/// information taken out of every other value's addresses.
std::string git_settings_for_run(std::string_view text, const std::filesystem::path& file,
                                 const std::filesystem::path& home,
                                 const std::function<std::filesystem::path(const std::filesystem::path&)>& include);

/// A registry's or index's settings (.npmrc, pip.conf, .yarnrc) without
/// the lines that hold a secret (a key that names a token, a password, an
/// auth value or a client key) and with the user information taken out of
/// every address.
std::string settings_without_secrets(std::string_view text);

/// Puts the user's settings into `run_home` (the run's own home, which it
/// writes) and makes what they name readable in `rules`. What cannot be
/// read is passed over: a run goes without a setting it cannot have.
Status give_user_settings(const std::filesystem::path& run_home, confinement::Rules& rules);

}  // namespace skills::execution
