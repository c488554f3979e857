// Processes a test starts inside a run, found afterwards by their command
// line: an id a confined run writes down is its own PID namespace's, which
// on the machine names another process or none, so a test that checked (or
// killed) it by that id would be checking a stranger.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace support {

/// A sleep time no other process uses: "sleep <it>" in a run's script is
/// then found by its command line alone.
inline std::string unique_sleep() {
  static int made = 0;
  return "3000." + std::to_string(::getpid()) + std::to_string(++made);
}

/// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  const std::string line(buffer, static_cast<size_t>(n));
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

/// Calls `each` with the id of every live process whose command line holds
/// `token`; how many there were.
template <class Each>
int each_holding(const std::string& token, Each each) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its file then reads as empty.
    std::string line;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (line.find(token) != std::string::npos && alive(pid)) {
      ++found;
      each(pid);
    }
  }
  return found;
}

/// Live processes whose command line holds `token`.
inline int processes_holding(const std::string& token) {
  return each_holding(token, [](pid_t) {});
}

/// Live processes that are "sleep <seconds>" (not a shell that started one).
inline int sleeping(const std::string& seconds) {
  return processes_holding(std::string("sleep\0", 6) + seconds + '\0');
}

/// Kills what is left sleeping `seconds`, so a failed check leaves nothing
/// running.
inline void end_sleeping(const std::string& seconds) {
  each_holding(std::string("sleep\0", 6) + seconds + '\0', [](pid_t pid) { ::kill(pid, SIGKILL); });
}

}  // namespace support
