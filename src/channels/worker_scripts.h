// The worker scripts compiled into the program (the files of workers/), and
// writing one out into the data directory's "workers" folder before a launch.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace worker_scripts {

struct Script {
  std::string_view name;
  std::string_view text;
};

/// Every embedded file, by name.
const std::vector<Script>& all();

/// The embedded file of that name.
std::optional<std::string_view> find(std::string_view name);

/// The script to launch: `<cwd>/scripts/<name>` when an entry of that name
/// exists there (used where it lies, for development), otherwise the
/// embedded text written to `<data_dir>/workers/<name>` (folder created,
/// earlier file replaced). Fails with the system's error text.
Result<std::filesystem::path> prepare(std::string_view name, const std::filesystem::path& data_dir);

}  // namespace worker_scripts
