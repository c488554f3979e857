// The three asynchronous install commands of the page. Each ends with the
// whole catalogue, or null when the user cancels the dialog.
#pragma once

#include "platform/json.h"
#include "platform/result.h"

namespace app {
struct Call;
}

namespace skills {

/// `install_external_skill_from_directory`: pick a folder, install it.
Result<json> install_external_skill_from_directory(const app::Call& call);

/// `install_external_skill_from_zip`: pick a .zip file, install the package
/// inside it.
Result<json> install_external_skill_from_zip(const app::Call& call);

/// `install_external_skill_from_url` (url): http(s) only; the download runs
/// without the database lock, bounded in time and size.
Result<json> install_external_skill_from_url(const app::Call& call);

}  // namespace skills
