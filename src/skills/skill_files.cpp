// File helpers of the catalogue: checks that never throw and reads whose
// failures carry the operating system's text.
#include "skills/skill_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.h"
#include "platform/text.h"

namespace skills::files {

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Error os_error(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return oserr::error(code.value());
  }
  return fail(code.message());
}

Result<std::string> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return oserr::error(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      ::close(fd);
      return oserr::error(code);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

Result<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = TRY(read_bytes(path));
  if (!text::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return os_error(ec);
  return resolved;
}

}  // namespace skills::files
