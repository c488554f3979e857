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

/// `text` of a git settings file as a run reads it from `copy_folder`
/// (where the copies of what it includes are): include and includeIf paths
/// made absolute (a "~" is the user's home `home`, a relative path the
/// folder `from` of the file read), each included file copied the same way
/// by `include` (which answers the copy's path, or empty to drop the
/// include); credential sections, extra HTTP headers and addresses
/// carrying a password left out.
std::string git_settings_for_run(std::string_view text, const std::filesystem::path& from,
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
