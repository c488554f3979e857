// Where the user's own programs live, so a run finds them where the user's
// shell does: the folders the search path names outside the system folders
// (~/.local/bin, a version manager's node or toolchain, ~/go/bin, Homebrew,
// a Nix profile, a virtual environment) and what the programs found there
// resolve to (their installation prefix, a store reached through links).
// Found by following the search path and the programs' links, not by a list
// of tools, so a layout nobody listed works too; never the home folder
// itself, the temporary folders, a closed folder, or anything that holds the
// user's secrets (keys, tokens, keyrings, browser profiles), which a folder
// holding one is narrowed to its program folder or the file alone to avoid.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace user_programs {

/// A folder or file a run may read and run programs from, read-only. In a
/// root of the run's own it is found at `at` as well as at its own path:
/// the spelling the search path uses for it when that goes through a link
/// (~/.nix-profile/bin), which does not exist there otherwise.
struct Grant {
  std::filesystem::path path;  // absolute, links resolved
  std::filesystem::path at;    // empty: only at `path`
};

/// A program of the search path a run cannot be given, and why, in words
/// for the answer of a run that needed it (in_words).
struct Withheld {
  /// The program's name; empty for a folder of the search path withheld
  /// whole.
  std::string program;
  /// What could not be given: the program's file, or its folder.
  std::filesystem::path where;
  /// Why, for the answer ("it holds the home folder"), of `where`.
  std::string why;
  /// Where the search path finds it, as spelt there: the program's path,
  /// or the folder withheld whole. Empty where no name leads to it.
  std::filesystem::path named;
};

/// `withheld` as an answer says it, the one wording every note uses:
/// "name (where: why)", or "folder (why)" for a folder withheld whole.
std::string in_words(const Withheld& withheld);

/// A program a run starts by name that the user's shell would find at a
/// copy the run was not given, and what the run finds by that name in its
/// place further along the search path (empty: nothing; the run fails).
struct StandIn {
  /// The user's copy: its name, where it is and why it was not given.
  Withheld users;
  std::filesystem::path instead;
};

/// For `name` (no '/') looked up on `search_path` (as PATH spells it) by a
/// run given all but `withheld`: the user's copy the run lacks, and what
/// answers in its place. None when the first copy the search path finds
/// is given, or none is there. One look at each folder of the search path
/// up to the stand-in, nothing walked.
std::optional<StandIn> found_in_place(std::string_view name, const std::string& search_path,
                                      const std::vector<Withheld>& withheld);

struct Reach {
  std::vector<Grant> grants;
  std::vector<Withheld> withheld;
  /// Variables the run needs set to find what was granted, its home being
  /// a folder of its own (RUSTUP_HOME: rustup's proxies in ~/.cargo/bin
  /// find their toolchains by rustup's home, which no link names).
  std::vector<std::pair<std::string, std::string>> variables;
};

/// What the search path `search_path` (as PATH spells it) gives a run,
/// beyond the system folders `system` (resolved), keeping out `closed`
/// (resolved). Worked out per value of its arguments and kept while the
/// folders the search path names hold what they held: each ask looks at
/// their change times (one stat each, through links), which move when an
/// entry is added, removed or renamed there, so a program installed after
/// the program started (`npm i -g`, `cargo install`) is given to the next
/// run. A folder that changed within the clock tick of its last look is
/// judged again at the next ask, since a change in the same tick could
/// leave its times as they were.
std::shared_ptr<const Reach> for_search_path(const std::string& search_path,
                                             const std::vector<std::filesystem::path>& system,
                                             const std::vector<std::filesystem::path>& closed);

/// What one program (a path, as found or named) needs to run from where it
/// is installed: the installation prefix of the path as named (a virtual
/// environment's folder, whose `python` is a link to its base interpreter)
/// and of what it resolves to. Empty for a program of the system folders;
/// a program that cannot be given is added to `withheld` when given.
std::vector<Grant> for_program(const std::filesystem::path& program, const std::vector<std::filesystem::path>& system,
                               const std::vector<std::filesystem::path>& closed,
                               std::vector<Withheld>* withheld = nullptr);

/// Why `folder` (absolute, resolved) may not be given to a run to read
/// whole: it is or holds the home folder, a temporary folder or a closed
/// folder, or holds or lies in a place where the user keeps secrets. Empty
/// when it may.
std::string why_not_given(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& closed);

}  // namespace user_programs
