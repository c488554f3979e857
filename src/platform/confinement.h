// Kernel confinement for children that run what a model or a downloaded
// package chose (the restricted shell's programs, script skills, document
// converters). Argument checks decide what we start; this decides what the
// started program can reach, whatever its arguments turn out to mean:
//
//   - files: Landlock. Everything the kernel's ABI can name is denied unless
//     a rule grants it: read and execute beneath the system folders programs
//     need (/usr, /lib*, /opt), the few /etc files and folders programs read
//     (never /etc as a whole: not shadow, sudoers or host keys), the global
//     /proc files tools ask for and the child's own /proc entry (never
//     another process's: environments and memory maps hold secrets), a few
//     harmless devices and the caller's readable folders; read, write,
//     create and remove beneath the caller's writable folders. A readable
//     folder that holds a closed one (the data folder) is left out rather
//     than opened with it.
//   - network: none unless the rules ask for internet streams, and then only
//     those (no datagrams, raw, netlink or packet sockets) and, where the
//     kernel has Landlock network rules, only connections to the given ports.
//   - no new privileges (set-user-id programs run without them), and on
//     kernels that know scopes, no signals or abstract sockets to anything
//     outside the confinement.
//   - a small system-call filter for what Landlock does not cover: socket
//     families (Unix sockets would reach the session bus and the display
//     server, which run anything unconfined on the child's behalf), io_uring
//     (it would bypass the filter), tracing and other processes' memory,
//     set-user-id and set-group-id bits, signals to its supervisor, and on
//     kernels before Landlock ABI 3 truncate(2) by path.
//
// The child's own /proc entry can only be named once the child exists, so
// the ruleset is laid in the child itself between fork and exec, from
// descriptors opened beforehand (run_supervisor.h starts it).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.h"

namespace confinement {

/// The oldest Landlock ABI the rules can be expressed in (ABI 1 cannot
/// rename across folders at all, which costs nothing here).
inline constexpr int kMinimumAbi = 1;
/// The first ABI with TCP bind and connect rules.
inline constexpr int kNetworkAbi = 4;

/// Folders and files one ruleset may name (the system's own included).
inline constexpr size_t kMaxPathRules = 224;
/// Processes one confined run may have at once, its first child included.
inline constexpr size_t kMaxProcesses = 128;
/// Address space of each process of a run. Node and Python start in far
/// less; a runaway allocation stops here instead of at the machine's end.
inline constexpr uint64_t kMaxAddressSpaceBytes = 4ULL << 30;
/// The largest file a process of a run may write.
inline constexpr uint64_t kMaxFileBytes = 1ULL << 30;

/// The Landlock ABI of the running kernel; 0 when it offers none (not built
/// in, or not enabled at boot).
int landlock_abi();

/// Pretends the kernel offers `abi` (0: none) until reset with -1. Tests use
/// it to take the older-kernel and no-kernel paths on a newer kernel; an ABI
/// above the real one is not honoured.
void set_abi_for_testing(int abi);

/// Whether children can be confined here: a Landlock ABI of at least
/// kMinimumAbi and a system-call filter for this processor.
bool available();

/// Whether the kernel can hold a child's TCP connections to given ports
/// (Landlock ABI kNetworkAbi and later).
bool tcp_ports_enforced();

/// What network a confined child gets.
enum class Network {
  /// No socket of any family (socketpair stays: it reaches nothing).
  None,
  /// Internet stream sockets only; connections only to `Rules::tcp_ports`
  /// where tcp_ports_enforced(), to any port elsewhere. The caller must
  /// have decided the child's addresses are safe by other means there.
  Tcp,
};

/// The bounds of one run's processes (see run_supervisor.h).
struct Limits {
  size_t processes = kMaxProcesses;
  uint64_t address_space_bytes = kMaxAddressSpaceBytes;
  uint64_t file_bytes = kMaxFileBytes;
  /// Processor time of each process of a run (RLIMIT_CPU); 0: none. A
  /// parser that spins on one crafted page ends here even while its caller
  /// waits for something else.
  uint64_t cpu_seconds = 0;
};

/// A folder the caller already holds open, and the path it was opened by
/// (for the closed-folder checks and messages).
struct HeldFolder {
  int fd = -1;
  std::filesystem::path path;
};

/// What one confined child may reach besides what every program needs.
struct Rules {
  /// Folders it may read, write, create and remove in and run programs from.
  /// Each must exist.
  std::vector<std::filesystem::path> writable;
  /// Folders held open by the caller (opened without following a link) that
  /// it may use as `writable`: the rule is laid on the folder the descriptor
  /// names, whatever its path names by the time the child starts, so a
  /// process that swaps a name for a link meanwhile cannot redirect it. The
  /// ruleset keeps a copy of each descriptor.
  std::vector<HeldFolder> writable_held;
  /// Folders or files it may read and run programs from; missing ones are
  /// skipped.
  std::vector<std::filesystem::path> readable;
  /// Programs it starts with (paths, e.g. from process::find_program): one
  /// installed outside the system folders (a version manager under the
  /// home folder) gets its installation folder readable.
  std::vector<std::filesystem::path> programs;
  /// Folders that must stay closed: no readable folder that holds one is
  /// granted, and a writable folder that holds one or lies inside one makes
  /// the rules fail. A readable folder inside one is an explicit grant and
  /// stays.
  std::vector<std::filesystem::path> closed;
  Network network = Network::None;
  /// With Network::Tcp, the ports it may connect to.
  std::vector<uint16_t> tcp_ports;
  Limits limits;
};

/// A Landlock ruleset built from Rules, ready to be laid on a child.
class Ruleset {
 public:
  /// Builds the ruleset. Fails with "kernel confinement is not available"
  /// when available() is false, with a text naming the folder when the rules
  /// would open a closed folder or a writable folder cannot be opened, or
  /// with the kernel's error text.
  static Result<Ruleset> create(const Rules& rules);

  Ruleset(Ruleset&& other) noexcept;
  Ruleset& operator=(Ruleset&& other) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset();

  const Limits& limits() const { return limits_; }

  /// The descriptors the rules hold open (up to `capacity` of them into
  /// `out`); how many there are. A process that confines itself later
  /// must keep them.
  size_t descriptors(int* out, size_t capacity) const noexcept;

  /// Confines the calling process for the rest of its life: no new
  /// privileges, a Landlock domain made of the rules plus the caller's own
  /// /proc entry, the system-call filter (which refuses signals to
  /// `supervisor`, the process that contains it). Only for a freshly forked
  /// child about to exec: it uses nothing but system calls, so it is safe
  /// after fork in a threaded program. Answers 0, or the errno of the step
  /// that failed.
  int confine_this_process(pid_t supervisor) const noexcept;

 private:
  struct PathRule {
    int fd;
    uint64_t rights;
  };
  Ruleset() = default;
  void close_all() noexcept;

  uint64_t handled_fs_ = 0;
  uint64_t handled_net_ = 0;
  uint64_t scoped_ = 0;
  std::vector<PathRule> paths_;
  std::vector<uint16_t> ports_;
  std::vector<sock_filter> filter_;
  // Instructions whose constant becomes the supervisor's id (or its
  // negation, the group it leads) in the child.
  std::vector<size_t> supervisor_slots_;
  std::vector<size_t> supervisor_group_slots_;
  Limits limits_;
};

}  // namespace confinement
