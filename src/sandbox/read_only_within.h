// Paths kept read-only inside a run's writable folder (Rules::
// read_only_within): bound read-only over themselves in a root of the
// run's own, or, where Landlock must keep them, granted around: each other
// entry of the folders on the way gets its rights by itself, so nothing
// can be made, renamed or removed directly in those folders.
#pragma once

#include <filesystem>
#include <vector>

namespace confinement {

/// The paths of `read_only_within` strictly inside the writable folder
/// `path` (both normal), less each that lies inside another of them.
std::vector<std::filesystem::path> kept_within(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& read_only_within);

/// The paths of `kept` that are not there (yet).
std::vector<std::filesystem::path> not_there_yet(const std::vector<std::filesystem::path>& kept);

}  // namespace confinement
