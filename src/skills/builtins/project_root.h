// The folder that holds the Node.js pieces the browser and presentation
// built-ins run: the browser worker script, the node_modules it loads and the
// presentation scripts under "scripts/skills". It lives in the application
// data directory so that an installed program finds it without a source tree.
#pragma once

#include <filesystem>
#include <string_view>

namespace skills::builtins {

inline constexpr std::string_view kProjectFolderName = "automation";

/// "<application data directory>/automation", or "." when there is no data
/// directory (no XDG data home and no home folder). Not created here.
std::filesystem::path project_root();

}  // namespace skills::builtins
