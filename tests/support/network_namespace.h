// Running tests again inside a network namespace of their own, where the
// loopback interface also carries addresses from public ranges. This
// machine's own interface addresses may all lie in private or reserved
// ranges, which the outbound rule refuses anyway; inside, an address of
// this machine that no range covers shows that it is refused for being
// this machine's. The namespace is also a machine whose addresses a test may
// change (add_address), which no test may do to the real one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_address.h"

extern char** environ;

namespace netns_test {

/// Set in the environment of the run inside.
inline constexpr const char* kInsideVariable = "VELTRIN_TEST_IN_NETNS";
/// Public-range addresses the loopback carries inside (unused by anyone
/// reachable: the namespace has no other interface).
inline const std::vector<std::string> kPublicLoopbackAddresses = {"100.128.0.5", "2606:4700:5::5"};

/// True in the run that rerun_inside made.
inline bool inside() { return std::getenv(kInsideVariable) != nullptr; }

/// The addresses this machine's interfaces carry, the loopback's left out.
inline std::vector<std::string> non_loopback_own_addresses() {
  std::vector<std::string> out;
  for (const std::string& ip : net::own_addresses()) {
    if (ip != "::1" && !ip.starts_with("127.")) out.push_back(ip);
  }
  return out;
}

/// The address as a URL's host: IPv6 in brackets.
inline std::string url_host(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

namespace detail {

/// The kernel's in6_ifreq, which <linux/ipv6.h> defines beside headers that
/// clash with the C library's.
struct In6Ifreq {
  in6_addr address;
  uint32_t prefix_length;
  int interface_index;
};

/// System calls only: also used between fork and exec.
inline bool add_address_to_loopback(const char* address, int label) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address, &v4) == 1) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    char name[IFNAMSIZ] = "lo:";
    name[3] = static_cast<char>('a' + label % 26);
    std::memcpy(request.ifr_name, name, sizeof name);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr = v4;
    bool ok = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFFu;
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    ::close(fd);
    return ok;
  }
  if (::inet_pton(AF_INET6, address, &v6) != 1) return false;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  In6Ifreq request{v6, 128, static_cast<int>(::if_nametoindex("lo"))};
  bool ok = request.interface_index > 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
  ::close(fd);
  return ok;
}

inline bool write_file(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  return ok;
}

}  // namespace detail

/// Adds `address` (IPv4 as /32, IPv6 as /128) to the loopback: an address
/// this machine gains. Only inside; false where the kernel refuses it.
inline bool add_address(const std::string& address) {
  static int label = 10;
  return inside() && detail::add_address_to_loopback(address.c_str(), label++);
}

struct Run {
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string output;
};

/// Runs this test program again with the gtest `filter` in a new user and
/// network namespace whose loopback is up and carries
/// kPublicLoopbackAddresses too (an IPv6 one where the kernel allows it),
/// and waits for it (at most `limit`). Nothing where the machine gives no
/// such namespace (unprivileged user namespaces switched off, a chroot).
inline std::optional<Run> rerun_inside(const std::string& filter,
                                       std::chrono::seconds limit = std::chrono::seconds(240)) {
  constexpr int kNoNamespace = 77;
  // Everything the child needs is made before the fork: after it, only
  // system calls.
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
  const std::string filter_argument = "--gtest_filter=" + filter;
  const std::string inside_variable = std::string(kInsideVariable) + "=1";
  std::vector<char*> argv = {const_cast<char*>("test"), const_cast<char*>(filter_argument.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(const_cast<char*>(inside_variable.c_str()));
  envp.push_back(nullptr);
  std::vector<const char*> addresses;
  for (const auto& address : kPublicLoopbackAddresses) addresses.push_back(address.c_str());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    detail::write_file("/proc/self/setgroups", "deny");
    if (!detail::write_file("/proc/self/uid_map", uid_map.c_str()) ||
        !detail::write_file("/proc/self/gid_map", gid_map.c_str())) {
      ::_exit(kNoNamespace);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    request.ifr_flags = IFF_UP | IFF_RUNNING;
    if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) ::_exit(kNoNamespace);
    ::close(fd);
    int label = 0;
    for (const char* address : addresses) {
      const bool v4 = std::strchr(address, ':') == nullptr;
      if (!detail::add_address_to_loopback(address, label++) && v4) ::_exit(kNoNamespace);
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(kNoNamespace);
  }
  ::close(pipe_fds[1]);
  Run run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.output += "\n[the run inside the namespace was killed at its time limit]\n";
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace && run.output.find("[==========]") == std::string::npos) {
    return std::nullopt;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace netns_test
