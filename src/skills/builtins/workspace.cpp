// Workspace rules: the session's folder held open, and every model-named
// path resolved below it, following only the links that stay inside.
#include "skills/builtins/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "skills/kept_paths.h"

namespace skills::builtins {

namespace {

// Whether a path's names hold ".git" as a case-folding file system would
// match it.
bool names_a_git_folder(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return execution::same_git_name(name, ".git"); });
}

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

fs::path below(const WorkspaceRoot& root, const std::string& names) {
  return names.empty() ? root.path : root.path / names;
}

std::string joined(const std::vector<std::string>& names, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += names[i];
  }
  return text;
}

std::string child_of(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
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
// resolved below the root; `no_parent_key` names the failure when there is
// no name at all. The root itself has its parent outside, unless it is "/".
Result<beneath::Resolved> open_parent(const std::vector<std::string>& names, const WorkspaceRoot& root, bool is_zh,
                                      std::string_view no_parent_key) {
  if (names.empty()) {
    if (root.path == "/") return plain_error(is_zh, no_parent_key);
    return outside_error(root, is_zh);
  }
  std::string parent = joined(names, names.size() - 1);
  beneath::Resolved opened = beneath::resolve(root.held(), parent, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return resolve_error(opened, root, parent, is_zh);
  return opened;
}

Result<UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return oserr::error(errno);
  return UniqueFd(copy);
}

// Empties the opened file once it is known to be a regular file.
Result<UniqueFd> emptied_file(UniqueFd fd, bool is_zh) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.verifyNotFile");
  if (::ftruncate(fd.get(), 0) != 0) return oserr::error(errno);
  return fd;
}

// Opens the existing entry at the target to replace its content, and empties
// it once it is known to be a regular file. A link there fails the open
// (O_NOFOLLOW): the caller follows it. Non-blocking, so a named pipe
// without a reader fails at once instead of waiting for one.
Result<UniqueFd> open_existing_for_write(const WriteTarget& target, bool is_zh, int& error) {
  UniqueFd fd(::openat(target.parent.get(), target.name.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    if (error == EISDIR) return plain_error(is_zh, "skills.targetIsDir");
    return oserr::error(error);
  }
  return emptied_file(std::move(fd), is_zh);
}

Error kept_error(bool is_zh, const fs::path& shown) {
  return fail(path_message(is_zh, "skills.keptPath", "path", shown));
}

// The target's lookup of what is kept, or one made now for a target built
// without it.
Result<std::shared_ptr<const execution::KeptSet>> kept_of(const WriteTarget& target, const WorkspaceRoot& root,
                                                          bool is_zh) {
  if (target.kept) return target.kept;
  return kept_in(root, is_zh);
}

// A file made through a link where something kept lies is taken away again
// (it is empty: nothing was written).
void remove_made(const WorkspaceRoot& root, int fd, const std::string& names) {
  const size_t slash = names.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(".") : names.substr(0, slash);
  const std::string name = slash == std::string::npos ? names : names.substr(slash + 1);
  beneath::Opened folder = beneath::open(root.fd.get(), parent, O_PATH | O_DIRECTORY);
  struct stat made {}, there {};
  if (!folder.ok() || ::fstat(fd, &made) != 0 || made.st_size != 0 ||
      ::fstatat(folder.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || made.st_dev != there.st_dev ||
      made.st_ino != there.st_ino) {
    return;
  }
  ::unlinkat(folder.fd.get(), name.c_str(), 0);
}

// A link at the target: followed below the root while it stays inside. What
// it names needs "overwrite" like anything else there, is never a folder or
// a device, is never anything kept, and is created when missing (through
// the link, still below the root: the resolution refuses any step out).
Result<UniqueFd> open_through_link(const WriteTarget& target, bool overwrite, const WorkspaceRoot& root, bool is_zh,
                                   std::string_view exists_key) {
  auto named = TRY(through_link(target, root, is_zh));
  if (!overwrite) return plain_error(is_zh, exists_key);
  if (named && S_ISDIR(named->st_mode)) return plain_error(is_zh, "skills.targetIsDir");
  if (named && (S_ISCHR(named->st_mode) || S_ISBLK(named->st_mode))) {
    return plain_error(is_zh, "skills.fs.verifyNotFile");
  }
  const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | (named ? 0 : O_CREAT);
  beneath::Resolved opened = beneath::resolve(root.held(), target.relative, flags, 0666);
  if (!opened.ok() && opened.error == EISDIR) return plain_error(is_zh, "skills.targetIsDir");
  if (!opened.ok()) return resolve_error(opened, root, target.relative, is_zh);
  auto kept = TRY(kept_of(target, root, is_zh));
  if (kept->covers_opened(opened.fd.get(), opened.names)) {
    if (!named) remove_made(root, opened.fd.get(), opened.names);
    return kept_error(is_zh, below(root, opened.names));
  }
  return emptied_file(std::move(opened.fd), is_zh);
}

}  // namespace

std::optional<struct stat> status_at(const WriteTarget& target) {
  struct stat info {};
  if (::fstatat(target.parent.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

Result<std::optional<struct stat>> through_link(const WriteTarget& target, const WorkspaceRoot& root, bool is_zh) {
  beneath::Resolved reached = beneath::resolve(root.held(), target.relative, O_PATH);
  if (!reached.ok() && reached.error == ENOENT) return std::optional<struct stat>();
  if (!reached.ok()) return resolve_error(reached, root, target.relative, is_zh);
  struct stat info {};
  if (::fstat(reached.fd.get(), &info) != 0) return oserr::error(errno);
  return std::optional<struct stat>(info);
}

bool is_inside_workspace(const fs::path& path, const fs::path& root) { return paths::contains(root, path); }

Error outside_error(const WorkspaceRoot& root, bool is_zh) {
  return fail(path_message(is_zh, "skills.pathOutsideWorkspace", "root", root.path));
}

Error link_out_error(const WorkspaceRoot& root, std::string_view link, bool is_zh) {
  return fail(path_message(is_zh, "skills.pathOutsideWorkspace", "root", root.path) + "\n" +
              path_message(is_zh, "skills.pathLinkLeadsOut", "path", below(root, std::string(link))));
}

Error resolve_error(const beneath::Resolved& failed, const WorkspaceRoot& root, std::string_view relative,
                    bool is_zh) {
  if (failed.error == EXDEV && failed.link_out) return link_out_error(root, failed.link, is_zh);
  if (failed.error == EXDEV) return climb_error(root, relative, is_zh);
  return oserr::error(failed.error);
}

Result<WorkspaceRoot> open_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh) {
  std::string folder = workspace_dir ? text::trim(*workspace_dir) : std::string();
  if (folder.empty()) return plain_error(is_zh, "skills.workspaceMissing");
  // Stored canonical when it was chosen (a folder chosen through a link is
  // stored where the link led), so a link on the path now was made since:
  // by anything that can write the folder holding it, such as the child of
  // a session whose workspace holds this one. Following it would hand this
  // session's tools, and the kernel's rule for its children, whatever it
  // points at.
  beneath::Top top = beneath::open_from_top(folder);
  if (!top.ok() && top.error == ELOOP) {
    return fail(i18n::format_with_text(is_zh, "skills.workspaceLinked", "path", paths::display(top.path)));
  }
  if (!top.ok() && top.error == ENOTDIR) return plain_error(is_zh, "skills.workspaceNotDir");
  if (!top.ok()) return plain_error(is_zh, "skills.workspaceNotFound");
  fs::path path(top.path);
  // A folder stored before the rule existed is refused here, where it is used.
  TRY(sessions::check_workspace_allowed(path, sessions::program_data_dir(), is_zh));
  return WorkspaceRoot{std::move(path), std::move(top.fd)};
}

Result<fs::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh) {
  WorkspaceRoot root = TRY(open_workspace_root(workspace_dir, is_zh));
  return std::move(root.path);
}

Result<WorkspaceEntry> open_existing_path(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeReadOnly", root.path);
  beneath::Resolved opened = beneath::resolve(root.held(), relative, O_PATH);
  if (!opened.ok()) return resolve_error(opened, root, relative, is_zh);
  WorkspaceEntry entry;
  if (::fstat(opened.fd.get(), &entry.info) != 0) return oserr::error(errno);
  entry.relative = std::move(opened.names);
  entry.path = below(root, entry.relative);
  entry.fd = std::move(opened.fd);
  return entry;
}

Result<UniqueFd> reopen_entry(const WorkspaceEntry& entry, const WorkspaceRoot& root, int flags, bool is_zh) {
  beneath::Resolved opened = beneath::resolve(root.held(), entry.relative, flags);
  if (!opened.ok()) return resolve_error(opened, root, entry.relative, is_zh);
  return std::move(opened.fd);
}

Result<fs::path> resolve_existing_path(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  auto entry = TRY(open_existing_path(path_text, root, is_zh));
  return entry.path;
}

void WriteTarget::append(std::string_view suffix) {
  name += suffix;
  relative += suffix;
  path += std::string(suffix);
}

Result<std::shared_ptr<const execution::KeptSet>> kept_in(const WorkspaceRoot& root, bool is_zh) {
  auto kept = execution::KeptSet::of(execution::kept_paths(root.path), root.fd.get(), root.path, is_zh);
  if (kept->refusal()) return fail(*kept->refusal());
  return kept;
}

Status check_not_kept(const execution::KeptSet& kept, int folder, std::string_view name, const fs::path& shown,
                      bool is_zh) {
  if (kept.covers(folder, name)) return kept_error(is_zh, shown);
  return {};
}

Status check_path_not_kept(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  const std::vector<std::string> names = plain_names(text::trim(path_text));
  if (names_a_git_folder(names)) {
    return kept_error(is_zh, root.path / std::string(text::trim(path_text)));
  }
  auto kept = TRY(kept_in(root, is_zh));
  // From the deepest folder on the path that is there: what is made or
  // written below it is at or below its next name.
  for (size_t count = names.size(); count > 0; --count) {
    const std::string& name = names[count - 1];
    if (name == "..") continue;
    beneath::Resolved parent = beneath::resolve(root.held(), joined(names, count - 1), O_PATH | O_DIRECTORY);
    if (!parent.ok()) continue;
    return check_not_kept(*kept, parent.fd.get(), name, below(root, parent.names) / name, is_zh);
  }
  return {};
}

Result<WriteTarget> resolve_write_target(std::string_view path_text, const WorkspaceRoot& root, bool is_zh) {
  std::string relative = text::trim(path_text);
  if (relative.empty()) return plain_error(is_zh, "skills.pathRequired");
  if (text::starts_with(relative, "/")) return root_error(is_zh, "skills.relativeWriteOnly", root.path);
  std::vector<std::string> names = plain_names(relative);
  beneath::Resolved parent = TRY(open_parent(names, root, is_zh, "skills.parentMissing"));
  if (names.back() == "..") return plain_error(is_zh, "skills.invalidTargetPath");
  WriteTarget target;
  target.path = below(root, parent.names) / names.back();
  target.relative = child_of(parent.names, names.back());
  target.parent = std::move(parent.fd);
  target.name = names.back();
  target.kept = TRY(kept_in(root, is_zh));
  if (names_a_git_folder(names)) return kept_error(is_zh, target.path);
  TRY(check_not_kept(*target.kept, target.parent.get(), target.name, target.path, is_zh));
  return target;
}

Status check_write_target(const WriteTarget& target, const json& arguments, const WorkspaceRoot& root, bool is_zh) {
  auto kept = TRY(kept_of(target, root, is_zh));
  TRY(check_not_kept(*kept, target.parent.get(), target.name, target.path, is_zh));
  auto info = status_at(target);
  if (!info) return {};
  if (S_ISLNK(info->st_mode)) {
    // Where it leads decides whether it may be written through at all; a
    // link to nothing inside is still something there.
    auto named = TRY(through_link(target, root, is_zh));
    if (named) info = named;
  }
  if (!overwrite_flag(arguments)) return plain_error(is_zh, "skills.targetExists");
  if (S_ISDIR(info->st_mode)) return plain_error(is_zh, "skills.targetIsDir");
  return {};
}

Result<UniqueFd> open_write_target(const WriteTarget& target, bool overwrite, const WorkspaceRoot& root, bool is_zh,
                                   std::string_view exists_key) {
  auto kept = TRY(kept_of(target, root, is_zh));
  int error = 0;
  for (int round = 0; round < kWriteOpenRounds; ++round) {
    TRY(check_not_kept(*kept, target.parent.get(), target.name, target.path, is_zh));
    UniqueFd created(::openat(target.parent.get(), target.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (created.valid()) return created;
    if (errno != EEXIST) return oserr::error(errno);
    // Something is there (a link counts: O_EXCL never follows one).
    auto info = status_at(target);
    if (info && S_ISLNK(info->st_mode)) return open_through_link(target, overwrite, root, is_zh, exists_key);
    if (!overwrite) return plain_error(is_zh, exists_key);
    if (info && S_ISDIR(info->st_mode)) return plain_error(is_zh, "skills.targetIsDir");
    // A device is never opened: opening one can act on its own.
    if (info && (S_ISCHR(info->st_mode) || S_ISBLK(info->st_mode))) {
      return plain_error(is_zh, "skills.fs.verifyNotFile");
    }
    error = 0;
    auto existing = open_existing_for_write(target, is_zh, error);
    // A link put there since the look: follow it by the same rule.
    if (!existing.ok() && error == ELOOP) return open_through_link(target, overwrite, root, is_zh, exists_key);
    if (existing.ok() || error != ENOENT) return existing;
    // Removed since the create failed: try to create it again.
  }
  return oserr::error(error != 0 ? error : EEXIST);
}

Result<OutputDir> resolve_output_dir(std::string_view dir_text, const WorkspaceRoot& root, bool is_zh) {
  if (text::starts_with(dir_text, "/")) return root_error(is_zh, "skills.outputDirRelative", root.path);
  std::string relative(dir_text);
  beneath::Resolved existing = beneath::resolve(root.held(), relative, O_PATH);
  if (!existing.ok() && existing.error == EXDEV) {
    // A climb above the root to something that exists is outside; to
    // nothing, it is a folder to make, which its parent decides about.
    if (existing.link_out || real_path(root.path.native() + "/" + relative).ok()) {
      return resolve_error(existing, root, relative, is_zh);
    }
  } else if (!existing.ok() && existing.error != ENOENT) {
    return resolve_error(existing, root, relative, is_zh);
  }
  auto kept = TRY(kept_in(root, is_zh));
  if (!existing.ok()) {
    std::vector<std::string> names = plain_names(relative);
    beneath::Resolved parent = TRY(open_parent(names, root, is_zh, "skills.outputDirParentMissing"));
    const fs::path shown = below(root, parent.names) / names.back();
    if (names_a_git_folder(names)) return kept_error(is_zh, shown);
    TRY(check_not_kept(*kept, parent.fd.get(), names.back(), shown, is_zh));
    if (::mkdirat(parent.fd.get(), names.back().c_str(), 0777) != 0) return oserr::error(errno);
    existing = beneath::resolve(root.held(), relative, O_PATH);
    if (!existing.ok()) return resolve_error(existing, root, relative, is_zh);
  }
  struct stat info {};
  if (::fstat(existing.fd.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISDIR(info.st_mode)) return plain_error(is_zh, "skills.outputDirNotDir");
  fs::path path = below(root, existing.names);
  return OutputDir{std::move(existing.fd), std::move(existing.names), std::move(path), std::move(kept)};
}

Result<WriteTarget> target_in(const OutputDir& dir, std::string name) {
  WriteTarget target;
  target.parent = TRY(duplicate(dir.fd.get()));
  target.path = dir.path / name;
  target.relative = child_of(dir.relative, name);
  target.name = std::move(name);
  target.kept = dir.kept;
  return target;
}

}  // namespace skills::builtins
