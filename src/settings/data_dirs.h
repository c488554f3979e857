// The default data folders: the skills folder (and its "skills_dir" setting)
// and the knowledge folders, made at start-up and again whenever the data
// locations are listed.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/app_handle.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace data_dirs {

/// The folder name under which an earlier product kept its data; a stored
/// skills folder inside it is replaced by the default one.
inline constexpr std::string_view kLegacyDataFolderName = "com.veltrin.legacy.app";

/// Resolves, creates and records the skills folder, then creates the
/// knowledge folders. Needs the data directory's real path and a connection
/// the caller has locked. The skills folder is the stored "skills_dir", or
/// "<data_dir>/skills" when there is none or it lies in the legacy folder;
/// the setting is written only when it was missing or differs. Fails with the
/// folder-creation error text (setting untouched, knowledge folders not
/// tried), the setting's SQL error text (knowledge folders not tried), or the
/// knowledge folders' error text.
Status ensure_default_dirs(const std::filesystem::path& data_dir, const sqlite::Connection& connection);

/// Body of the data-folder job: runs ensure_default_dirs under the database
/// lock (held across the folder work too); ends silently without a state or
/// with a poisoned lock; an error becomes the WARN line
/// "ensure default data dirs failed: {}" of the area "boot".
void run_ensure_default_dirs(const app::AppHandle& app, const std::filesystem::path& data_dir);

}  // namespace data_dirs
