// Where installed skill packages live: one subfolder per skill.
#pragma once

#include <filesystem>

namespace sqlite {
class Connection;
}

namespace skills {

/// The setting "skills_dir" taken unchanged when its row holds text (even an
/// empty one), else `data_dir`/"skills". Never fails: an unreadable setting
/// counts as none.
std::filesystem::path skills_root_dir(const sqlite::Connection& connection, const std::filesystem::path& data_dir);

}  // namespace skills
