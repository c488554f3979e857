// The program that builds a run's system-call filter from its groups
// (filter_groups.h): a BPF program for seccomp, answering each call number
// and checking the arguments of a few.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace confinement {

// The filter needs to know the processor's system-call convention.
#if defined(__x86_64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
inline constexpr bool kHasFilter = true;
#elif defined(__aarch64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
inline constexpr bool kHasFilter = true;
#else
inline constexpr uint32_t kAuditArch = 0;
inline constexpr bool kHasFilter = false;
#endif

// The answers a call gets.
inline constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
inline constexpr uint32_t kNotAvailable = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(ENOSYS) & SECCOMP_RET_DATA);
inline constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(EACCES) & SECCOMP_RET_DATA);
inline constexpr uint32_t kToSupervisor = SECCOMP_RET_USER_NOTIF;

// A family of ioctl commands, by the type byte of their numbers.
struct IoctlFamily {
  uint8_t type;
  bool every_direction;  // even its read commands change files
};

// Builds the system-call filter: one answer per call number (kNotAvailable
// for every number never named), and for some numbers checks of their
// arguments that come first. The program is a binary search over ranges of
// numbers with one answer, so a call costs a handful of comparisons
// whatever the count of calls known; a number with checks is a range of its
// own whose leaf runs them, then gives the number's answer.
class FilterBuilder {
 public:
  // What a constant becomes in the child: the supervisor's id, its
  // negation (the group it leads), or the child's own id.
  enum class Slot : uint8_t { None, Supervisor, SupervisorGroup, Self };

  void answer(uint32_t number, uint32_t answer) { answers_[number] = answer; }
  template <size_t N>
  void answer_all(const uint32_t (&numbers)[N], uint32_t answer) {
    for (uint32_t number : numbers) answers_[number] = answer;
  }
  uint32_t answer_of(uint32_t number) const {
    auto found = answers_.find(number);
    return found == answers_.end() ? kNotAvailable : found->second;
  }

  // Refuses `number` when its argument `arg` has any of `bits`.
  void refuse_bits(uint32_t number, int arg, uint32_t bits);

  // Answers `result` when argument `arg` equals one of `values` (a constant
  // the child fills in where `slots` says so).
  void answer_values(uint32_t number, int arg, const std::vector<uint32_t>& values, uint32_t result,
                     const std::vector<Slot>& slots = {});

  // Answers `otherwise` (refuses, by default) for `number` unless argument
  // `arg` equals one of `values`.
  void allow_only_values(uint32_t number, int arg, const std::vector<uint32_t>& values,
                         const std::vector<Slot>& slots, uint32_t otherwise = kDeny);

  // Answers `result` for `number` when argument `arg`, masked with `mask`,
  // equals `value` (flags of which some must be set and others not).
  void answer_masked(uint32_t number, int arg, uint32_t mask, uint32_t value, uint32_t result);

  // As answer_masked, and only when argument `arg_equal` is `equal` (a
  // folder descriptor that is AT_FDCWD).
  void answer_masked_where(uint32_t number, int arg_equal, uint32_t equal, int arg, uint32_t mask, uint32_t value,
                           uint32_t result);

  // For a call that names a process by `who` and says by `which` what kind
  // of number it is: refuses a whole user's processes, lets the caller (0)
  // through, and answers `otherwise` for any other number.
  void own_process_or(uint32_t number, int which, uint32_t forbidden_which, int who, uint32_t otherwise);

  // Answers `result` when argument `arg` equals `value` and argument
  // `other` does not equal `except`.
  void answer_unless(uint32_t number, int arg, uint32_t value, int other, uint32_t except, uint32_t result);

  // Answers `result` when argument `arg` equals `value` and argument
  // `other` is above `most` (unsigned, its low half).
  void answer_above(uint32_t number, int arg, uint32_t value, int other, uint32_t most, uint32_t result);

  // ioctl(2): refuses every command of a family in `families` that takes
  // data in or none (or, for a family marked so, any command), except
  // `queries`; other types pass on to what follows.
  void refuse_ioctl_families(std::span<const IoctlFamily> families, std::span<const uint32_t> queries);

  // socket(2): internet stream sockets of protocol TCP pass (0 picks TCP
  // for a stream); every other family, type and protocol is refused, so no
  // kind of socket the kernel's TCP rules do not cover (MPTCP, SCTP) opens.
  void tcp_streams_only();

  // socket(2): internet streams of protocol TCP as tcp_streams_only, and
  // Unix sockets of any type.
  void tcp_streams_or_unix();

  // socket(2): internet streams of protocol TCP as tcp_streams_only, and
  // Unix sockets connected before they send, as unix_connected_only.
  void tcp_streams_or_unix_connected();

  // socket(2): Unix sockets that are connected before they send (streams
  // and sequenced packets): a datagram socket could send to any socket
  // file it can name.
  void unix_connected_only();

  // socketpair(2): streams and sequenced packets only. A datagram socket of
  // a pair can still send to any socket file it names (the system log, the
  // journal), which without a root of the run's own nothing else governs.
  void connected_pairs_only();

  // socket(2): Unix sockets only, of any type.
  void unix_sockets_only();

  // socket(2): a routing netlink socket passes before the checks that
  // follow, so a program can list its machine's interfaces and addresses
  // (getifaddrs, Node's os.networkInterfaces()). Changing them needs a
  // capability no run keeps.
  void route_table_reads();

  // socket(2): Unix stream sockets only.
  void unix_streams_only();

  // The whole program; where the child must fill in a constant, the
  // instruction's index goes to the matching list.
  std::vector<sock_filter> finish(std::vector<size_t>& supervisor, std::vector<size_t>& supervisor_group,
                                  std::vector<size_t>& self);

 private:
  struct Instruction {
    sock_filter instruction;
    Slot slot;
  };
  using Block = std::vector<Instruction>;
  // Numbers from `first` up to the next range's first share `answer`, or
  // (`checked`) are one number whose checks run first.
  struct Range {
    uint32_t first;
    uint32_t answer;
    bool checked;
  };

  static void load_arg(Block& block, int arg);

  std::vector<Range> ranges() const;

  // The search over ranges [begin, end): the accumulator holds the number.
  Block search(const std::vector<Range>& all, size_t begin, size_t end) const;

  std::map<uint32_t, uint32_t> answers_;
  std::map<uint32_t, Block> checks_;
};

}  // namespace confinement
