// File reads, the textutil converter and the line clean-up of text extraction.
#include "knowledge/extract_shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sandbox/converter_confinement.h"

namespace file_extract {

Result<std::string> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return oserr::error(errno);
  process::UniqueFd owned(fd);
  std::string content;
  // Room for the whole file up front: growing by doubling would hold up to
  // twice its size while the last copy is made.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return oserr::error(errno);  // also a folder: "Is a directory (os error 21)"
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

Result<std::string> read_utf8(const std::filesystem::path& path) {
  std::string content = TRY(read_bytes(path));
  if (!text::is_valid_utf8(content)) return fail(kInvalidUtf8);
  return content;
}

std::optional<std::string> convert_with_textutil(const std::filesystem::path& path) {
  process::RunOptions options;
  options.timeout = kConverterTimeout;
  process::Command command({"textutil", "-convert", "txt", "-stdout", path.string()});
  if (!confinement::confine_converter(command, {path}).ok()) return std::nullopt;
  auto run = process::run(command, options);
  if (!run.ok() || run->timed_out || !run->status.success()) return std::nullopt;
  return text::to_valid_utf8(run->stdout_bytes);
}

std::string clean_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim_view(line);
    if (!trimmed.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(trimmed);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

bool is_blank_text(std::string_view text) {
  // Blank lines are exactly those that trim to nothing, and line ends are
  // white space themselves: no cleaned copy of a large package is needed.
  return text::is_blank(text);
}

}  // namespace file_extract
