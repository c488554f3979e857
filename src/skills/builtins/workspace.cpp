// Workspace rules: the session's folder held open, and every model-named
// path opened below it without following a link.
#include "skills/builtins/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sessions/workspace.h"
#include "skills/builtins/args.h"
#include "skills/builtins/messages.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// A target that keeps appearing and vanishing between the create and the
// open of what is there is given up on after this many rounds.
constexpr int kWriteOpenRounds = 4;

// The operating system's real path; its failure as the OS error text.
Result<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return oserr::error(errno);
  return fs::path(resolved.get());
}

Error root_error(bool is_zh, std::string_view key, const fs::path& root) {
  return fail(path_message(is_zh, key, "root", root));
}

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }


// A path that climbs above the root by ".." is outside when it names
// something; a path that names nothing answers as missing, as it would have
// anywhere. The resolution only picks the text: nothing is opened by it.
Error climb_error(const WorkspaceRoot& root, std::string_view relative, bool is_zh) {
  auto resolved = real_path(root.path.native() + "/" + std::string(relative));
  if (!resolved.ok()) return resolved.take_error();
  return outside_error(root, is_zh);
}

// The text of a failed open below the root.
Error open_error(int error, const WorkspaceRoot& root, std::string_view relative, bool is_zh) {
  if (error == ELOOP) return outside_error(root, is_zh);
  if (error == EXDEV) return climb_error(root, relative, is_zh);
  return oserr::error(error);
}

std::string joined(const std::vector<std::string>& names, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += names[i];
  }
  return text;
}

// The real path of what an open of `relative` below the root reached.
fs::path shown_path(const WorkspaceRoot& root, std::string_view relative) {
  auto names = beneath::normal_names(relative);
  if (!names || names->empty()) return root.path;
  return root.path / joined(*names, names->size());
}

// The names of a path text without the empty and "." ones, as the write
// rules read them.
std::vector<std::string> plain_names(std::string_view relative) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view name = relative.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// The folder holding the last of `names` (the root when there is one name),
// opened below the root; `no_parent_key` names the failure when there is no
// name at all. The root itself has its parent outside, unless it is "/".
Result<UniqueFd> open_parent(const std::vector<std::string>& names, const WorkspaceRoot& root, bool is_zh,
                             std::string_view no_parent_key) {
  if (names.empty()) {
    if (root.path == "/") return plain_error(is_zh, no_parent_key);
    return outside_error(root, is_zh);
  }
  std::string parent = joined(names, names.size() - 1);
  beneath::Opened opened = beneath::open(root.fd.get(), parent, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return open_error(opened.error, root, parent, is_zh);
  return std::move(opened.fd);
}

fs::path target_path(const WorkspaceRoot& root, const std::vector<std::string>& names) {
  fs::path parent = shown_path(root, joined(names, names.size() - 1));
  return parent / names.back();
}

Result<UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return oserr::error(errno);
  return UniqueFd(copy);
}

// What is at the target, links not followed; nullopt when nothing (or
// nothing that can be looked at: the open decides then).
std::optional<struct stat> status_at(const WriteTarget& target) {
  struct stat info {};
  if (::fstatat(target.parent.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

// Opens the existing entry at the target to replace its content, and empties
// it once it is known to be a regular file. A link there fails the open
// (O_NOFOLLOW); non-blocking, so a named pipe without a reader fails at once
// instead of waiting for one.
Result<UniqueFd> open_existing_for_write(const WriteTarget& target, const WorkspaceRoot& root, bool is_zh,
                                         int& error) {
  UniqueFd fd(::openat(target.parent.get(), target.name.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    if (error == ELOOP) return outside_error(root, is_zh);
    if (error == EISDIR) return plain_error(is_zh, "skills.targetIsDir");
    return oserr::error(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.verifyNotFile");
  if (::ftruncate(fd.get(), 0) != 0) return oserr::error(errno);
  return fd;
}

}  // namespace

bool is_inside_workspace(const fs::path& path, const fs::path& root) { return paths::contains(root, path); }

Error outside_error(const WorkspaceRoot& root, bool is_zh) {
  return fail(path_message(is_zh, "skills.pathOutsideWorkspace", "root", root.path));
}

Result<fs::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh) {
  std::string folder = workspace_dir ? text::trim(*workspace_dir) : std::string();
  if (folder.empty()) return plain_error(is_zh, "skills.workspaceMissing");
  auto root = real_path(folder);
  if (!root.ok()) return plain_error(is_zh, "skills.workspaceNotFound");
  struct stat info {};
  if (::stat(root.value().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return plain_error(is_zh, "skills.workspaceNotDir");
  }
  // A folder stored before the rule existed is refused here, where it is used.
  TRY(sessions::check_workspace_allowed(root.value(), sessions::program_data_dir(), is_zh));
  return root;
}

Result<WorkspaceRoot> open_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh) {
  fs::path path = TRY(resolve_workspace_root(workspace_dir, is_zh));
  // The folder above the workspace is the user's; only what lies below it is
  // within a tool's reach, so the canonical path may be opened by name.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return plain_error(is_zh, errno == ENOTDIR ? "skills.workspaceNotDir" : "skills.workspaceNotFound");
  return WorkspaceRoot{std::move(path), std::move(fd)};
}

Result<WorkspaceEntry> open_existing_path(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeReadOnly", root.path);
  beneath::Opened opened = beneath::open(root.fd.get(), relative, O_PATH);
  if (!opened.ok()) return open_error(opened.error, root, relative, is_zh);
  WorkspaceEntry entry;
  if (::fstat(opened.fd.get(), &entry.info) != 0) return oserr::error(errno);
  auto names = beneath::normal_names(relative);
  if (!names) return outside_error(root, is_zh);
  entry.relative = joined(*names, names->size());
  entry.path = entry.relative.empty() ? root.path : root.path / entry.relative;
  entry.fd = std::move(opened.fd);
  return entry;
}

Result<UniqueFd> reopen_entry(const WorkspaceEntry& entry, const WorkspaceRoot& root, int flags, bool is_zh) {
  beneath::Opened opened = beneath::open(root.fd.get(), entry.relative, flags);
  if (!opened.ok()) return open_error(opened.error, root, entry.relative, is_zh);
  return std::move(opened.fd);
}

Result<fs::path> resolve_existing_path(std::string_view path_text, const fs::path& root, bool is_zh) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return oserr::error(errno);
  WorkspaceRoot opened_root{root, std::move(fd)};
  auto entry = TRY(open_existing_path(path_text, opened_root, is_zh));
  return entry.path;
}

void WriteTarget::append(std::string_view suffix) {
  name += suffix;
  path += std::string(suffix);
}

Result<WriteTarget> resolve_write_target(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (relative.empty()) return plain_error(is_zh, "skills.pathRequired");
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeWriteOnly", root.path);
  std::vector<std::string> names = plain_names(relative);
  UniqueFd parent = TRY(open_parent(names, root, is_zh, "skills.parentMissing"));
  if (names.back() == "..") return plain_error(is_zh, "skills.invalidTargetPath");
  WriteTarget target;
  target.path = target_path(root, names);
  target.parent = std::move(parent);
  target.name = names.back();
  return target;
}

Status check_write_target(const WriteTarget& target, const json& arguments, const WorkspaceRoot& root, bool is_zh) {
  auto info = status_at(target);
  if (!info) return {};
  // A link is refused wherever it points: what it points at can change
  // between this look and the write.
  if (S_ISLNK(info->st_mode)) return outside_error(root, is_zh);
  if (!overwrite_flag(arguments)) return plain_error(is_zh, "skills.targetExists");
  if (S_ISDIR(info->st_mode)) return plain_error(is_zh, "skills.targetIsDir");
  return {};
}

Result<UniqueFd> open_write_target(const WriteTarget& target, bool overwrite, const WorkspaceRoot& root, bool is_zh,
                                   std::string_view exists_key) {
  int error = 0;
  for (int round = 0; round < kWriteOpenRounds; ++round) {
    UniqueFd created(::openat(target.parent.get(), target.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (created.valid()) return created;
    if (errno != EEXIST) return oserr::error(errno);
    // Something is there (a link counts: O_EXCL never follows one).
    auto info = status_at(target);
    if (info && S_ISLNK(info->st_mode)) return outside_error(root, is_zh);
    if (!overwrite) return plain_error(is_zh, exists_key);
    if (info && S_ISDIR(info->st_mode)) return plain_error(is_zh, "skills.targetIsDir");
    // A device is never opened: opening one can act on its own.
    if (info && (S_ISCHR(info->st_mode) || S_ISBLK(info->st_mode))) {
      return plain_error(is_zh, "skills.fs.verifyNotFile");
    }
    auto existing = open_existing_for_write(target, root, is_zh, error);
    if (existing.ok() || error != ENOENT) return existing;
    // Removed since the create failed: try to create it again.
  }
  return oserr::error(error != 0 ? error : EEXIST);
}

Result<OutputDir> resolve_output_dir(std::string_view dir_text, const WorkspaceRoot& root, bool is_zh) {
  if (text::starts_with(dir_text, "/")) return root_error(is_zh, "skills.outputDirRelative", root.path);
  std::string relative(dir_text);
  beneath::Opened existing = beneath::open(root.fd.get(), relative, O_PATH);
  if (!existing.ok() && existing.error == ELOOP) return outside_error(root, is_zh);
  // A climb above the root to something that exists is outside; to nothing,
  // it is a folder to make, which its parent decides about.
  if (!existing.ok() && existing.error == EXDEV && real_path(root.path.native() + "/" + relative).ok()) {
    return outside_error(root, is_zh);
  }
  if (!existing.ok()) {
    std::vector<std::string> names = plain_names(relative);
    UniqueFd parent = TRY(open_parent(names, root, is_zh, "skills.outputDirParentMissing"));
    if (::mkdirat(parent.get(), names.back().c_str(), 0777) != 0) return oserr::error(errno);
    existing = beneath::open(root.fd.get(), relative, O_PATH);
    if (!existing.ok()) return open_error(existing.error, root, relative, is_zh);
  }
  struct stat info {};
  if (::fstat(existing.fd.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISDIR(info.st_mode)) return plain_error(is_zh, "skills.outputDirNotDir");
  return OutputDir{std::move(existing.fd), shown_path(root, relative)};
}

Result<WriteTarget> target_in(const OutputDir& dir, std::string name) {
  WriteTarget target;
  target.parent = TRY(duplicate(dir.fd.get()));
  target.path = dir.path / name;
  target.name = std::move(name);
  return target;
}

}  // namespace skills::builtins
