// The channel worker scripts compiled into the program, and writing one out
// into the data directory's "workers" folder before a launch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace worker_scripts {

/// The embedded script of that name. Fails when there is none.
Result<std::string> find(std::string_view name);

/// The script to launch: the embedded text written to
/// `<data_dir>/workers/<name>` (folder created, earlier file replaced).
/// Never a script found in the working folder: the worker holds a channel's
/// credentials, and the folder the program was started in may be a
/// workspace that a confined tool can write. Fails with the system's error
/// text.
Result<std::filesystem::path> prepare(std::string_view name, const std::filesystem::path& data_dir);

}  // namespace worker_scripts
