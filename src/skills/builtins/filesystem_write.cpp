// The file-writing built-in: write and mkdir inside the workspace.
#include "skills/builtins/filesystem_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "skills/builtins/args.h"
#include "skills/builtins/messages.h"
#include "skills/kept_paths.h"

namespace skills::builtins {

namespace {

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// The size is judged first, then the target, and only then is the file opened, so either refusal
// comes before write_text_file can touch what is there.
Result<std::string> run_write(const BuiltinCall& call, const WriteTarget& target, const WorkspaceRoot& root) {
  std::string content = text_arg(call.arguments, "content");
  // The limit itself still passes: 204800 bytes are accepted, 204801 are refused with 200 as the
  // number in the message.
  if (content.size() > kMaxWriteBytes) {
    return fail(count_message(call.isZh, "skills.fs.writeTooLarge", "kb", kMaxWriteBytes / 1024));
  }
  TRY(check_write_target(target, call.arguments, root, call.isZh));
  return write_text_file(target, content, overwrite_flag(call.arguments), root, call.isZh);
}

}  // namespace

// The view shrinks from the front by what each call accepted: if 4 of 10 bytes go out, the next
// call offers the remaining 6. Empty input succeeds without a call to write.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call transferred nothing, so the same range is offered again.
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return oserr::error(errno);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

std::string verify_failed_message(bool is_zh, int error_code) {
  return std::string(i18n::lookup(is_zh, "skills.fs.verifyFailed")) + ": " + oserr::text(error_code);
}

Result<std::string> make_directory(const WriteTarget& target, const WorkspaceRoot& root, bool is_zh) {
  std::shared_ptr<const execution::KeptSet> kept = target.kept;
  if (!kept) kept = TRY(kept_in(root, is_zh));
  // mkdirat never follows a link; a second look covers a folder made by
  // someone else between the first look and the creation.
  for (int look = 0; look < 2; ++look) {
    // Repeated on each look and placed before the status check, so a kept name is refused even
    // when a folder already stands there.
    TRY(check_not_kept(*kept, target.parent.get(), target.name, target.path, is_zh));
    if (auto info = status_at(target)) {
      // The status behind the link replaces that of the link itself. If through_link yields no
      // status, the test below fails and the name counts as taken by something that is no folder.
      if (S_ISLNK(info->st_mode)) info = TRY(through_link(target, root, is_zh));
      if (info && S_ISDIR(info->st_mode)) return path_message(is_zh, "skills.fs.dirExists", "path", target.path);
      return plain_error(is_zh, "skills.fs.pathExistsNotDir");
    }
    if (::mkdirat(target.parent.get(), target.name.c_str(), 0777) == 0) {
      return path_message(is_zh, "skills.fs.dirCreated", "path", target.path);
    }
    // Only EEXIST leads to the second look, which then reports what has appeared under the name;
    // other errors end the call here.
    if (errno != EEXIST) return oserr::error(errno);
  }
  // Reached only when both looks found the name free and both creations still met an existing
  // entry.
  return oserr::error(EEXIST);
}

Result<std::string> write_text_file(const WriteTarget& target, std::string_view content, bool overwrite,
                                    const WorkspaceRoot& root, bool is_zh) {
  process::UniqueFd fd = TRY(open_write_target(target, overwrite, root, is_zh));
  TRY(write_all(fd.get(), content));
  // The status of what was written, not of whatever the name holds by now.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(verify_failed_message(is_zh, errno));
  // release() gives up ownership first, so the destructor of fd does not close the same number a
  // second time. The result of close is checked because some file systems report a failed write
  // only there.
  if (::close(fd.release()) != 0) return oserr::error(errno);
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.verifyNotFile");
  return path_bytes_message(is_zh, "skills.fs.written", target.path, static_cast<uint64_t>(info.st_size));
}

Result<std::string> run_filesystem_write(const BuiltinCall& call) {
  std::string action = TRY(required_text(call.arguments, "action", call.isZh));
  std::string path_text = TRY(required_text(call.arguments, "path", call.isZh));
  WorkspaceRoot root = TRY(open_workspace_root(call.workspaceDir, call.isZh));
  WriteTarget target = TRY(resolve_write_target(path_text, root, call.isZh));
  if (action == "write") return run_write(call, target, root);
  if (action == "mkdir") return make_directory(target, root, call.isZh);
  return plain_error(call.isZh, "skills.fs.writeUnsupported");
}

}  // namespace skills::builtins
