// The file-writing built-in: write and mkdir inside the workspace.
#include "skills/builtins/filesystem_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "i18n/catalogue.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "skills/builtins/args.h"
#include "skills/builtins/messages.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return oserr::error(errno);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

// Creates or truncates the file and writes all of `content` into it. The
// target may be a link inside the workspace (the write check allowed it), so
// links are followed; non-blocking so a named pipe fails instead of waiting
// for a reader forever.
Status replace_content(const fs::path& target, std::string_view content) {
  process::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return oserr::error(errno);
  TRY(write_all(fd.get(), content));
  if (::close(fd.release()) != 0) return oserr::error(errno);
  return {};
}

Result<std::string> run_write(const BuiltinCall& call, const fs::path& target, const fs::path& root) {
  std::string content = text_arg(call.arguments, "content");
  if (content.size() > kMaxWriteBytes) {
    return fail(count_message(call.isZh, "skills.fs.writeTooLarge", "kb", kMaxWriteBytes / 1024));
  }
  TRY(check_write_target(target, call.arguments, root, call.isZh));
  return write_text_file(target, content, call.isZh);
}

}  // namespace

std::string verify_failed_message(bool is_zh, int error_code) {
  return std::string(i18n::lookup(is_zh, "skills.fs.verifyFailed")) + ": " + oserr::text(error_code);
}

Result<std::string> make_directory(const fs::path& target, bool is_zh) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return path_message(is_zh, "skills.fs.dirExists", "path", target);
    return plain_error(is_zh, "skills.fs.pathExistsNotDir");
  }
  if (::mkdir(target.c_str(), 0777) != 0) return oserr::error(errno);
  return path_message(is_zh, "skills.fs.dirCreated", "path", target);
}

Result<std::string> write_text_file(const fs::path& target, std::string_view content, bool is_zh) {
  TRY(replace_content(target, content));
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return fail(verify_failed_message(is_zh, errno));
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.verifyNotFile");
  return path_bytes_message(is_zh, "skills.fs.written", target, static_cast<uint64_t>(info.st_size));
}

Result<std::string> run_filesystem_write(const BuiltinCall& call) {
  std::string action = TRY(required_text(call.arguments, "action", call.isZh));
  std::string path_text = TRY(required_text(call.arguments, "path", call.isZh));
  fs::path root = TRY(resolve_workspace_root(call.workspaceDir, call.isZh));
  fs::path target = TRY(resolve_write_target(path_text, root, call.isZh));
  if (action == "write") return run_write(call, target, root);
  if (action == "mkdir") return make_directory(target, call.isZh);
  return plain_error(call.isZh, "skills.fs.writeUnsupported");
}

}  // namespace skills::builtins
