// Removal of per-record folders that no stored row names any more: copies
// a crash left between writing the files and committing their rows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "logs/area.h"

namespace orphan_folders {

struct Sweep {
  std::filesystem::path root;  // holds <group>/<record> folders
  std::unordered_set<std::string> known;  // record folder names still in use
  std::filesystem::file_time_type cutoff;  // only folders last changed before it
  logs::Area log_area;  // area and words of the WARN line of a failed removal
  std::string_view what;
  bool remove_any_empty_group = false;  // else only groups this sweep emptied
};

/// Removes every real (not linked) record folder under `root` whose name is
/// not known and that was last changed before the cutoff, in group folders
/// also settled before it; an emptied group goes with rmdir, which refuses a
/// folder something was just put in. A missing root removes nothing.
/// Returns how many record folders were removed; a failed removal is a WARN
/// line and the folder stays.
size_t sweep(const Sweep& sweep);

}  // namespace orphan_folders
