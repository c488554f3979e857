// The file-reading built-in: list, read and stat inside the workspace, each
// on a descriptor opened below the workspace root.
#include "skills/builtins/filesystem_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skills/builtins/args.h"
#include "skills/builtins/messages.h"

namespace skills::builtins {

namespace {

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Every entry name of an open folder but "." and "..", as raw bytes.
Result<std::vector<std::string>> entry_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (errno != 0) return oserr::error(errno);
  return names;
}

// "- [kind] name" with " · <n> bytes" for a regular file; the entry's own
// status, so a link is "other" whatever it points to.
Result<std::string> entry_line(DIR* dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return oserr::error(errno);
  std::string kind = S_ISDIR(info.st_mode) ? "dir" : S_ISREG(info.st_mode) ? "file" : "other";
  std::string line = "- [" + kind + "] " + text::to_valid_utf8(name);
  if (S_ISREG(info.st_mode)) line += " · " + std::to_string(info.st_size) + " bytes";
  return line;
}

// At most `limit` bytes of an open file, plus one more when there are more,
// so a file that grew after its status was read is still caught.
Result<std::string> read_up_to(int fd, uint64_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= limit) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return oserr::error(errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

std::string kind_text(const struct stat& info, bool is_zh) {
  if (S_ISREG(info.st_mode)) return std::string(i18n::lookup(is_zh, "skills.fs.kindFile"));
  if (S_ISDIR(info.st_mode)) return std::string(i18n::lookup(is_zh, "skills.fs.kindDir"));
  return std::string(i18n::lookup(is_zh, "skills.fs.kindOther"));
}

std::string labelled(bool is_zh, std::string_view key, std::string_view value) {
  return std::string(i18n::lookup(is_zh, key)) + ": " + std::string(value);
}

}  // namespace

Result<std::string> list_directory(const WorkspaceEntry& entry, const WorkspaceRoot& root, bool is_zh) {
  if (!S_ISDIR(entry.info.st_mode)) return plain_error(is_zh, "skills.fs.notDir");
  process::UniqueFd fd = TRY(reopen_entry(entry, root, O_RDONLY | O_DIRECTORY | O_NONBLOCK, is_zh));
  DirHandle dir(::fdopendir(fd.get()));
  if (!dir) return oserr::error(errno);
  (void)fd.release();  // the folder handle owns it now
  auto names = TRY(entry_names(dir.get()));
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes

  std::string listing =
      std::string(i18n::lookup(is_zh, "skills.fs.directory")) + ": " + paths::display(entry.path) + "\n";
  size_t shown = std::min(names.size(), kMaxListEntries);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) listing += "\n";
    listing += TRY(entry_line(dir.get(), names[i]));
  }
  if (names.size() > kMaxListEntries) {
    listing += "\n" + count_message(is_zh, "skills.fs.listTruncated", "count", names.size());
  }
  return listing;
}

Result<std::string> read_text_file(const WorkspaceEntry& entry, const WorkspaceRoot& root, bool is_zh) {
  const std::string too_large = count_message(is_zh, "skills.fs.readTooLarge", "kb", kMaxReadBytes / 1024);
  if (!S_ISREG(entry.info.st_mode)) return plain_error(is_zh, "skills.fs.notFile");
  if (static_cast<uint64_t>(entry.info.st_size) > kMaxReadBytes) return fail(too_large);

  // Opened again below the root, so only what is there now counts: checked
  // on the descriptor before a byte is read. Non-blocking: a pipe swapped in
  // cannot hold the call.
  beneath::Resolved fd = beneath::resolve(root.held(), entry.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok() && fd.error == EXDEV) return resolve_error(fd, root, entry.relative, is_zh);
  if (!fd.ok()) return plain_error(is_zh, "skills.fs.utf8Only");
  struct stat info {};
  if (::fstat(fd.fd.get(), &info) != 0) return plain_error(is_zh, "skills.fs.utf8Only");
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.notFile");
  auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxReadBytes) return fail(too_large);
  auto bytes = read_up_to(fd.fd.get(), kMaxReadBytes);
  if (!bytes.ok() || !text::is_valid_utf8(bytes.value())) return plain_error(is_zh, "skills.fs.utf8Only");
  if (bytes->size() > kMaxReadBytes) return fail(too_large);
  return path_bytes_message(is_zh, "skills.fs.fileContent", entry.path, size) + "\n\n" + bytes.value();
}

std::string describe_path(const WorkspaceEntry& entry, bool is_zh) {
  const struct stat& info = entry.info;
  bool read_only = (info.st_mode & 0222) == 0;
  return labelled(is_zh, "skills.fs.path", paths::display(entry.path)) + "\n" +
         labelled(is_zh, "skills.fs.type", kind_text(info, is_zh)) + "\n" +
         labelled(is_zh, "skills.fs.size", std::to_string(info.st_size) + " bytes") + "\n" +
         labelled(is_zh, "skills.fs.readonly", read_only ? "true" : "false");
}

Result<std::string> run_filesystem_read(const BuiltinCall& call) {
  std::string action = TRY(required_text(call.arguments, "action", call.isZh));
  std::string path_text = TRY(required_text(call.arguments, "path", call.isZh));
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  WorkspaceEntry entry = TRY(open_existing_path(path_text, root, call.isZh));
  if (action == "list") return list_directory(entry, root, call.isZh);
  if (action == "read") return read_text_file(entry, root, call.isZh);
  if (action == "stat") return describe_path(entry, call.isZh);
  return plain_error(call.isZh, "skills.fs.readUnsupported");
}

}  // namespace skills::builtins
