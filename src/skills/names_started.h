// The program names a run's command line shows it will look up on the
// search path, found without running anything: what `env` is told to run,
// what a script's "#!/usr/bin/env" line names, and the words of a shell's
// command text (-c). A shell is not parsed: any word of its text may be a
// command there, and a word that names none of the user's withheld programs
// is passed over at no cost (user_programs::found_in_place). What the
// programs start of their own accord (a script's subprocesses) cannot be
// known here and is not guessed at.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace skills::execution {

/// The names (no '/') `argv` starts programs by beyond its first, which
/// the caller finds itself: `program` is that first one as found (empty:
/// not found), whose "#!" line is read when it is a script. Each once, in
/// the order met, at most a few hundred. Never fails.
std::vector<std::string> names_started(const std::vector<std::string>& argv, const std::filesystem::path& program);

}  // namespace skills::execution
