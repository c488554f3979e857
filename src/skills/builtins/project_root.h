// The folder that holds the Node.js pieces the browser and presentation
// built-ins run: the browser worker script, the node_modules it loads and the
// presentation scripts under "scripts/skills". It lives in the application
// data directory so that an installed program finds it without a source tree.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace skills::builtins {

inline constexpr std::string_view kProjectFolderName = "automation";

/// "<application data directory>/automation", or "." when there is no data
/// directory (no XDG data home and no home folder). Not created here.
std::filesystem::path project_root();

/// Writes the compiled-in file `embedded_name` to `target` (parents created)
/// when nothing is there yet; an existing entry is left as it is, so a
/// script the user changed is kept. The file appears whole or not at all.
/// Fails with "no embedded file named <name>" or the system's text.
Status provide_embedded_file(const std::filesystem::path& target, std::string_view embedded_name);

}  // namespace skills::builtins
