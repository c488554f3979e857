// Workspace rules: the session's folder and the confinement of model-named
// paths to it by canonical paths.
#include "skills/builtins/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sessions/workspace.h"
#include "skills/builtins/args.h"
#include "skills/builtins/messages.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

// The operating system's real path; its failure as the OS error text.
Result<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return oserr::error(errno);
  return fs::path(resolved.get());
}

bool stat_follow(const fs::path& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Error root_error(bool is_zh, std::string_view key, const fs::path& root) {
  return fail(path_message(is_zh, key, "root", root));
}

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// A path text joined onto the root, split the way the write rules read it:
// the names below "/", without empty and "." names.
std::vector<std::string> joined_names(const fs::path& root, std::string_view relative) {
  std::string joined = root.native() + "/" + std::string(relative);
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string name = joined.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

fs::path path_of(const std::vector<std::string>& names, size_t count) {
  fs::path path("/");
  for (size_t i = 0; i < count; ++i) path /= names[i];
  return path;
}

// The canonical parent folder of the joined names, checked to lie inside the
// root; `no_parent_key` names the failure when there is nothing but "/".
Result<fs::path> checked_parent(const std::vector<std::string>& names, const fs::path& root, bool is_zh,
                                std::string_view no_parent_key) {
  if (names.empty()) return plain_error(is_zh, no_parent_key);
  auto parent = TRY(real_path(path_of(names, names.size() - 1)));
  if (!is_inside_workspace(parent, root)) return root_error(is_zh, "skills.pathOutsideWorkspace", root);
  return parent;
}

}  // namespace

bool is_inside_workspace(const fs::path& path, const fs::path& root) { return paths::contains(root, path); }

Result<fs::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh) {
  std::string folder = workspace_dir ? text::trim(*workspace_dir) : std::string();
  if (folder.empty()) return plain_error(is_zh, "skills.workspaceMissing");
  auto root = real_path(folder);
  if (!root.ok()) return plain_error(is_zh, "skills.workspaceNotFound");
  struct stat info {};
  if (!stat_follow(root.value(), info) || !S_ISDIR(info.st_mode)) return plain_error(is_zh, "skills.workspaceNotDir");
  // A folder stored before the rule existed is refused here, where it is used.
  TRY(sessions::check_workspace_allowed(root.value(), sessions::program_data_dir(), is_zh));
  return root;
}

Result<fs::path> resolve_existing_path(std::string_view path_text, const fs::path& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeReadOnly", root);
  auto resolved = TRY(real_path(relative.empty() ? root : root / relative));
  if (!is_inside_workspace(resolved, root)) return root_error(is_zh, "skills.pathOutsideWorkspace", root);
  return resolved;
}

Result<fs::path> resolve_write_target(std::string_view path_text, const fs::path& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (relative.empty()) return plain_error(is_zh, "skills.pathRequired");
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeWriteOnly", root);
  auto names = joined_names(root, relative);
  auto parent = TRY(checked_parent(names, root, is_zh, "skills.parentMissing"));
  if (names.back() == "..") return plain_error(is_zh, "skills.invalidTargetPath");
  return parent / names.back();
}

Status check_write_target(const fs::path& target, const json& arguments, const fs::path& root, bool is_zh) {
  struct stat info {};
  if (!stat_follow(target, info)) {
    if (is_link(target)) return root_error(is_zh, "skills.pathOutsideWorkspace", root);
    return {};
  }
  if (!overwrite_flag(arguments)) return plain_error(is_zh, "skills.targetExists");
  auto resolved = TRY(real_path(target));
  if (!is_inside_workspace(resolved, root)) return root_error(is_zh, "skills.pathOutsideWorkspace", root);
  if (S_ISDIR(info.st_mode)) return plain_error(is_zh, "skills.targetIsDir");
  return {};
}

Result<fs::path> resolve_output_dir(std::string_view dir_text, const fs::path& root, bool is_zh) {
  if (text::starts_with(dir_text, "/")) return root_error(is_zh, "skills.outputDirRelative", root);
  fs::path joined = root.native() + "/" + std::string(dir_text);
  struct stat info {};
  if (stat_follow(joined, info)) {
    auto resolved = TRY(real_path(joined));
    if (!is_inside_workspace(resolved, root)) return root_error(is_zh, "skills.pathOutsideWorkspace", root);
    if (!S_ISDIR(info.st_mode)) return plain_error(is_zh, "skills.outputDirNotDir");
    return resolved;
  }
  auto names = joined_names(root, dir_text);
  auto parent = TRY(checked_parent(names, root, is_zh, "skills.outputDirParentMissing"));
  fs::path created = parent / names.back();
  if (::mkdir(created.c_str(), 0777) != 0) return oserr::error(errno);
  return real_path(created);
}

}  // namespace skills::builtins
