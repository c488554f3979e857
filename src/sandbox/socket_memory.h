// The memory a confined run's sockets hold in the kernel: bytes queued on
// Unix sockets and TCP connections, which no process limit sees and a
// control group counts only in part (cgroup v1 counts no TCP buffers, and
// none is counted where no group can be made). Read from the kernel's
// socket diagnostics (the interface `ss` uses), by the run's supervisor.
//
// What is the run's:
//   - in the run's own network namespace, every socket there: the run's,
//     and the proxy's ends of the run's connections to it (its listening
//     socket lives there too);
//   - without one, the user's Unix sockets (the kernel tells each socket's
//     owner, not its process; a socket handed away over another socket has
//     none) and the TCP connections to and from the run's proxy port on
//     loopback. The supervisor counts what they grew by since the run began.
//
// A Unix socket's queued bytes are charged to the socket that sent them;
// once the sender is closed they are seen in the receiver's queue. Many
// tiny messages cost more than their bytes; that cost is kernel objects,
// which the supervisor watches apart (run_supervisor.h).
//
// Used after fork in the supervisor: system calls and stack buffers only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace socket_memory {

class Probe {
 public:
  static constexpr size_t kMaxPorts = 4;

  /// Opens the diagnostics socket in the caller's network namespace.
  /// `whole_namespace`: every socket there is the run's. Otherwise Unix
  /// sockets count when owned by `uid`, TCP connections when one end is
  /// 127.0.0.1 (or ::1) at one of `ports`. TCP is asked about only for a
  /// run that may connect (`ports` not empty): a TCP dump walks the whole
  /// machine's connection table. False when the kernel offers no socket
  /// diagnostics (the probe then counts nothing).
  bool open(bool whole_namespace, uid_t uid, const uint16_t* ports, size_t port_count) noexcept;
  void close() noexcept;
  ~Probe() { close(); }

  /// Bytes the run's sockets hold now; -1 when they cannot be read.
  long long bytes() noexcept;
  /// What its Unix sockets alone hold; -1 when they cannot be read. A run's
  /// TCP connections all go to its own proxy, which holds none before the
  /// run starts, so this is all a run's starting figure needs.
  long long unix_bytes() noexcept;

 private:
  long long tcp_bytes(int family) noexcept;
  bool counts_tcp(int family, const void* message) const noexcept;

  int netlink_ = -1;
  bool whole_namespace_ = false;
  uid_t uid_ = 0;
  uint16_t ports_[kMaxPorts] = {};
  size_t port_count_ = 0;
  uint32_t sequence_ = 0;
};

/// Whether a socket of the caller's network namespace listens at the socket
/// file `device`, `inode` (as stat gives them): a run in a network
/// namespace of its own made every socket there, so a socket file another
/// program listens on (in the workspace, say) is never one of them.
bool listening_in_this_namespace(uint64_t device, uint64_t inode) noexcept;

}  // namespace socket_memory
