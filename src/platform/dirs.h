// Directory helpers the start-up code needs: the XDG data directory rule,
// creating a folder with its missing parents, and keeping private data to
// its owner.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/result.h"

namespace dirs {

/// The user's home folder: HOME when set and non-empty, else the home folder
/// of the current user's entry in the user database; nullopt when neither.
std::optional<std::filesystem::path> home_dir();

/// Replaces the user-database lookup of home_dir (tests: a user without a
/// home); an empty function restores the real one.
void set_user_home_lookup_for_testing(std::function<std::optional<std::filesystem::path>()> lookup);

/// XDG_DATA_HOME when it is an absolute path, else home_dir()/.local/share;
/// nullopt when there is neither.
std::optional<std::filesystem::path> xdg_data_home();

/// Creates `path` and every missing parent with default permissions. An
/// existing directory is no error; anything else in the way (a regular file)
/// fails with the operating system's error text.
Status create_dir_all(const std::filesystem::path& path);

/// Takes every group and other permission off an existing file or folder
/// (0755 becomes 0700, 0644 becomes 0600); a missing one is no error. Fails
/// with the operating system's error text.
Status restrict_to_owner(const std::filesystem::path& path);

/// Creates `path` as an empty file only its owner may read and write, or
/// restricts an existing one to its owner. Fails with the operating system's
/// error text (a missing folder, for one).
Status create_owner_only_file(const std::filesystem::path& path);

}  // namespace dirs
