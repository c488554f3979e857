// The Markdown export command.
#include "export/markdown_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace markdown_export {

namespace {

/// Writes every byte, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return oserr::error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

/// Creates or truncates the file and writes `content`; a close that fails
/// (a delayed write error) fails the export too.
Status write_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return oserr::error(errno);
  Status written = write_all(fd, content);
  int closed = ::close(fd);
  if (!written.ok()) return written;
  if (closed != 0) return oserr::error(errno);
  return {};
}

}  // namespace

std::string proposed_file_name(std::string_view default_file_name) {
  std::string name = text::trim(default_file_name);
  if (name.empty()) name = kDefaultFileName;
  if (text::ends_with(text::ascii_lower(name), ".md")) return name;
  return name + ".md";
}

Result<json> export_markdown_file(Shell& shell, std::string_view default_file_name, const std::string& content) {
  FileDialogRequest request;
  request.filters.push_back(FileFilter{"Markdown", {"md", "markdown"}});
  request.default_name = proposed_file_name(default_file_name);
  auto chosen = shell.pick_save_path(request);
  if (!chosen) return json(nullptr);
  const std::filesystem::path path = TRY(paths::from_dialog_entry(*chosen));
  TRY(write_file(path, content));
  return json(paths::display(path));
}

}  // namespace markdown_export
