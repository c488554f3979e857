// The rule that decides whether an installed skill's folder may be removed
// from disk: only folders that really lie inside the skills root.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills::install {

/// Whether `path` lies strictly inside `root` (whole components; the root
/// itself is not inside). Both must already be canonical.
bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

/// Removes `install_path` recursively when its canonical form lies strictly
/// inside the canonical skills root; a path that no longer exists is
/// success. A path outside (through "..", a link, or the root itself) is
/// refused with the Chinese "skills.install.deleteOutsideDenied" text and
/// nothing is removed. Other failures are the operating system's text. The
/// caller holds the connection.
Status remove_install_dir(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                          const std::filesystem::path& install_path);

}  // namespace skills::install
