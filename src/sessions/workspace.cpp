// The workspace folder check.
#include "sessions/workspace.h"

#include <filesystem>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/paths.h"

namespace sessions {

Result<std::string> check_workspace_dir(const std::string& path, bool is_zh) {
  namespace fs = std::filesystem;
  const fs::path folder(path);
  std::error_code error;
  auto status = fs::status(folder, error);
  if (error || !fs::exists(status)) return fail(std::string(i18n::lookup(is_zh, "sessions.workspaceNotExists")));
  if (!fs::is_directory(status)) return fail(std::string(i18n::lookup(is_zh, "sessions.workspaceNotDir")));
  auto canonical = fs::canonical(folder, error);
  if (error) return fail(error.message());
  return paths::display(canonical);
}

}  // namespace sessions
