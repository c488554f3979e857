// Copying a worker's output into the log.
#include "channels/worker_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "logs/log.h"
#include "platform/text.h"

namespace channels {

namespace {

constexpr size_t kReadBuffer = 8192;

/// Logs one line; false when the line ends the reader.
bool log_line(std::string line, std::string_view level) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) return false;
  auto trimmed = text::trim(line);
  if (trimmed.empty()) return true;
  if (level == "WARN") {
    logs::warn(kWechatPersonalArea, trimmed);
  } else {
    logs::info(kWechatPersonalArea, trimmed);
  }
  return true;
}

void pump(std::string_view level, int fd) {
  std::string pending;
  char buffer[kReadBuffer];
  bool going = true;
  while (going) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; going && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      going = log_line(pending.substr(start, nl - start), level);
    }
    pending.erase(0, start);
  }
  // A last line without a line break still counts as a line.
  if (going && !pending.empty()) log_line(pending, level);
  ::close(fd);
}

}  // namespace

void worker_stdout_pump(std::string_view level, int fd) { pump(level, fd); }
void worker_stderr_pump(std::string_view level, int fd) { pump(level, fd); }

}  // namespace channels
