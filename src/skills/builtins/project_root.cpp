// The folder of the Node.js pieces: resolved from the data directory each call.
#include "skills/builtins/project_root.h"

#include "app/app_config.h"

namespace skills::builtins {

std::filesystem::path project_root() {
  auto data_dir = app_config::resolve_data_dir(app_config::load().identifier);
  if (!data_dir.ok()) return ".";
  return data_dir.value() / std::string(kProjectFolderName);
}

}  // namespace skills::builtins
