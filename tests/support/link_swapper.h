// A process that keeps exchanging two names in a folder with
// renameat2(RENAME_EXCHANGE), as a child left behind in a workspace can: one
// name a real folder, the other a link to somewhere else, so whoever looks
// at one name sees the folder one moment and the link the next.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace support {

class LinkSwapper {
 public:
  /// Starts the process exchanging `folder`/`first` and `folder`/`second`
  /// (both must exist) until the swapper is destroyed.
  LinkSwapper(const std::filesystem::path& folder, const std::string& first, const std::string& second)
      : first_((folder / first).string()), second_((folder / second).string()) {
    const char* a = first_.c_str();
    const char* b = second_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has threads.
      for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
    }
  }
  ~LinkSwapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  bool started() const { return pid_ > 0; }

  /// Whether the first name was seen as a link and as something else within
  /// a few seconds: the exchange is really going on.
  bool seen_swapping() const {
    bool link = false;
    bool other = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(link && other) && std::chrono::steady_clock::now() < deadline) {
      struct stat info {};
      if (::lstat(first_.c_str(), &info) == 0) (S_ISLNK(info.st_mode) ? link : other) = true;
      std::this_thread::yield();
    }
    return link && other;
  }

 private:
  std::string first_;
  std::string second_;
  pid_t pid_ = -1;
};

}  // namespace support
