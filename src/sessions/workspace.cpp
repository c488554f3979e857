// The workspace folder checks.
#include "sessions/workspace.h"

#include <system_error>

#include "app/app_config.h"
#include "i18n/catalogue.h"
#include "platform/launch_folder.h"
#include "platform/paths.h"

namespace sessions {

namespace fs = std::filesystem;

Status check_workspace_allowed(const fs::path& folder, const std::optional<fs::path>& data_dir, bool is_zh) {
  if (folder == folder.root_path()) return fail(std::string(i18n::lookup(is_zh, "sessions.workspaceIsRoot")));
  if (!data_dir) return {};
  // The data folder may not exist yet (a first start); its parents decide.
  std::error_code error;
  fs::path data = fs::weakly_canonical(*data_dir, error);
  if (error) data = data_dir->lexically_normal();
  if (paths::contains(folder, data) || paths::contains(data, folder)) {
    return fail(i18n::format_with_text(is_zh, "sessions.workspaceDataFolder", "path", paths::display(data)));
  }
  return {};
}

std::optional<fs::path> program_data_dir() {
  auto data_dir = app_config::resolve_data_dir(app_config::load().identifier);
  if (!data_dir.ok()) return std::nullopt;
  return data_dir.value();
}

Result<std::string> check_workspace_dir(const std::string& path, const std::optional<fs::path>& data_dir,
                                        bool is_zh) {
  // A relative folder means what it meant where the program was started.
  const fs::path folder = launch_folder::resolve(fs::path(path));
  std::error_code error;
  auto status = fs::status(folder, error);
  if (error || !fs::exists(status)) return fail(std::string(i18n::lookup(is_zh, "sessions.workspaceNotExists")));
  if (!fs::is_directory(status)) return fail(std::string(i18n::lookup(is_zh, "sessions.workspaceNotDir")));
  auto canonical = fs::canonical(folder, error);
  if (error) return fail(error.message());
  TRY(check_workspace_allowed(canonical, data_dir, is_zh));
  return paths::display(canonical);
}

}  // namespace sessions
