// The folders a run of a tool or a converter writes in (run_temp_dir.h,
// builtins/private_folder.h), named for the program instance that made
// them. Each goes when its run ends, however the run ends, but not when the
// program itself is killed (SIGKILL, a crash, the power): its folder, with
// whatever the run wrote there, was left in the temporary folder for good.
// So every instance holds a mark of its own for its whole life, a file
// beside the folders locked with flock, made before its first folder; a
// start removes the folders whose owner holds no lock any more (gone
// however it ended, since the kernel lets go of a dead process's locks),
// and never those of an instance still running, whatever its data folder,
// its process namespace, or whether it is this very one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace skills::run_folders {

/// The names of the folders: a tool's temporary folder and the private
/// folder of a separate program (browser screenshot, deck scripts, office
/// converter), each followed by the owner's token, "-" and six characters
/// of mkdtemp.
inline constexpr std::string_view kToolPrefix = "veltrin-tool-";
inline constexpr std::string_view kPrivatePrefix = "veltrin-private-";
/// The name of an instance's mark, followed by its token.
inline constexpr std::string_view kOwnerPrefix = "veltrin-run-owner-";

/// How old a folder of an earlier version (its name carries no owner) must
/// be before a start removes it: no run lasts a day, and an instance of
/// that version may still be running beside this one.
inline constexpr std::chrono::hours kUnmarkedFolderAge{24};

/// Makes a new folder `<base>/<prefix><token>-XXXXXX` for its owner only,
/// this instance's token, and holds this instance's mark in `base` first
/// (made once per base and held until the process ends). Fails with the
/// system's text.
Result<std::filesystem::path> make(const std::filesystem::path& base, std::string_view prefix);

/// Removes from `base` every folder of both kinds whose owner holds its
/// mark no more (or never made one), with everything in it, and the marks
/// of owners that are gone; folders of an earlier version once they are
/// kUnmarkedFolderAge old. Leaves what belongs to a live instance, this one
/// included, and whatever is not a folder of this user. Returns how many
/// folders went; never fails (what cannot be removed stays, and is logged).
size_t sweep(const std::filesystem::path& base);

/// The system's temporary folder ($TMPDIR, else /tmp), where the run
/// folders go unless a workspace holds it.
std::filesystem::path system_temp();

}  // namespace skills::run_folders
