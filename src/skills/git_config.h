// Git's configuration files read the way git reads them: which settings a
// repository holds (the paths it makes git load or run are kept from runs,
// kept_paths.h) and the same settings written back, fewer of them, for a
// repository a run made (made_repositories.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skills::git_config {

/// One setting, as git names it.
struct Setting {
  std::string section;     // lower case
  std::string subsection;  // as written, case kept; "" when none
  std::string key;         // lower case
  /// The value with git's quoting and escapes undone; none for a key
  /// written alone (git reads it as true).
  std::optional<std::string> value;
};

/// Configuration files are small; a larger one is no file git was given.
inline constexpr size_t kMaxFileBytes = 1 << 20;

/// The text of the file `name` in the folder `folder` (AT_FDCWD with an
/// absolute name for a path): a regular file of at most kMaxFileBytes,
/// opened without waiting on a pipe and, unless `follow_link`, not through
/// a link in its last name. None for anything else.
std::optional<std::string> read_file(int folder, const char* name, bool follow_link);

/// What a file holds.
struct Parsed {
  std::vector<Setting> settings;
  /// False when a line stopped the reading (git refuses such a file and
  /// runs nothing): `settings` then holds those before it.
  bool complete = true;
};

/// The settings of a configuration file's text, in order.
Parsed parse(std::string_view text);

/// `settings` as the text of a configuration file git reads back as the
/// same settings, one section header per run of settings of one section.
std::string write(const std::vector<Setting>& settings);

/// Whether git may start a program named by this setting's value: file
/// system monitors, editors, pagers, credential helpers, filters, diff
/// and merge drivers, signing programs, commands of aliases and tools.
bool names_a_command(const Setting& setting);

/// Whether the setting makes git read another file (`include.path`,
/// `includeIf.<condition>.path`).
bool includes_a_file(const Setting& setting);

/// The words of a command value that name files (hold a "/"), quotes
/// taken off, as git's shell would split them; of an option with a value
/// ("--file=/x/y"), the value.
std::vector<std::string> command_paths(std::string_view command);

/// The names a command value reads from the folder git runs it in (a
/// repository's top) without naming a folder: each word after a program's
/// own that is no option and holds no "/" (`python3 clean.py`), and for
/// `-m NAME` the module's file and package (`NAME.py`, `NAME`), which the
/// interpreter loads from that folder first.
std::vector<std::string> command_local_names(std::string_view command);

}  // namespace skills::git_config
