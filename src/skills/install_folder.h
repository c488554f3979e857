// Installing a skill package from a folder: copy it under the skills root
// in a folder named after the skill, then register the copy.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills::install {

/// Installs the package in `source` (which holds skill.json, tried first,
/// or SKILL.md) into the skills root under its sanitised skill name and
/// registers it. A source that already is its installed folder is only
/// registered again; any other existing target is refused with
/// "skills.install.alreadyInstalled". Manifest failures are those of the
/// manifest readers and checks; file failures the operating system's text
/// (what was copied stays). Texts in the chosen language. The caller holds
/// the connection.
Status install_from_folder(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                           const std::filesystem::path& source, bool is_zh);

/// Copies regular files (content and permission bits) and folders of
/// `source` into `target`, creating it; links and special files are skipped,
/// so a package cannot smuggle in a link that points outside it, and so is
/// every `.git` and folder git takes for a git folder, so it brings no
/// repository whose hooks the user's git would run. The first
/// failure ends the copy with the operating system's text.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

/// Registers an installed folder through the script or instruction upsert,
/// or answers "skills.install.noManifestDir".
Status register_installed_skill(const sqlite::Connection& connection, const std::filesystem::path& folder,
                                bool is_zh);

/// The folder name for a skill name: every character other than an ASCII
/// letter, digit, "_" or "-" becomes one "_".
std::string install_folder_name(std::string_view skill_name);

}  // namespace skills::install
