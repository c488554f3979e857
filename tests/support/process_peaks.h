// Watches the processes of one program that descend from this process (also
// through a confined run's supervisor) and keeps the largest peaks of
// address space and resident memory any of them reached. A child's exit
// status says nothing of its memory, and the usage of this process's
// children counts a supervisor, itself a copy of this process, as well.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace support {

class ProcessPeaks {
 public:
  /// Starts watching processes named `program` (a file name).
  explicit ProcessPeaks(std::string program)
      : name_(program.substr(0, 15) + "\n"), thread_([this] { watch(); }) {}
  ~ProcessPeaks() { stop(); }
  ProcessPeaks(const ProcessPeaks&) = delete;
  ProcessPeaks& operator=(const ProcessPeaks&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t address_space() const { return address_space_; }
  uint64_t resident() const { return resident_; }
  /// How many times one was found: 0 says the figures mean nothing.
  int seen() const { return seen_; }

 private:
  /// The file's content; what was read before an error. A process that
  /// ends while its /proc files are read fails the read with ESRCH, which
  /// a stream buffer throws.
  static std::string read(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
  }
  /// A field of /proc/<pid>/status in bytes ("VmPeak:   1234 kB").
  static uint64_t status_bytes(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
  }
  static bool descends_from_us(std::string status) {
    for (int hops = 0; hops < 8; ++hops) {
      const size_t at = status.find("PPid:");
      if (at == std::string::npos) return false;
      const long parent = std::strtol(status.c_str() + at + 5, nullptr, 10);
      if (parent == ::getpid()) return true;
      if (parent <= 1) return false;
      status = read(std::filesystem::path("/proc") / std::to_string(parent) / "status");
    }
    return false;
  }
  void watch() {
    while (!done_) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // The kernel keeps the first 15 bytes of a program's name.
        if (read(entry.path() / "comm") != name_) continue;
        const std::string status = read(entry.path() / "status");
        if (!descends_from_us(status)) continue;
        address_space_ = std::max(address_space_.load(), status_bytes(status, "VmPeak"));
        resident_ = std::max(resident_.load(), status_bytes(status, "VmHWM"));
        ++seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string name_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> address_space_{0};
  std::atomic<uint64_t> resident_{0};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

}  // namespace support
