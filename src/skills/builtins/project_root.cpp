// The folder of the Node.js pieces: resolved from the data directory each
// call, and filled from the compiled-in copies of its files.
#include "skills/builtins/project_root.h"

#include <fstream>
#include <system_error>

#include "app/app_config.h"
#include "app/embedded_files.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/os_error.h"

namespace skills::builtins {

std::filesystem::path project_root() {
  auto data_dir = app_config::resolve_data_dir(app_config::load().identifier);
  if (!data_dir.ok()) return ".";
  return data_dir.value() / std::string(kProjectFolderName);
}

Status provide_embedded_file(const std::filesystem::path& target, std::string_view embedded_name) {
  std::error_code error;
  if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found && !error) {
    return {};
  }
  const std::string bytes = TRY(embedded_files::read(embedded_name));
  TRY(dirs::create_dir_all(target.parent_path()));
  // Written beside the target and renamed over it, so a second caller or a
  // crash never leaves a half-written script that would be taken as there.
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "-" + ids::new_uuid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return fail("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(oserr::text(error.value()));
  }
  return {};
}

}  // namespace skills::builtins
