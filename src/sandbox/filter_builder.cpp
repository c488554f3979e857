#include "sandbox/filter_builder.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace confinement {

namespace {

constexpr uint32_t kX32SyscallBit = 0x40000000U;
constexpr uint32_t kSocketTypeMask = 0xf;  // the type without its flags

}  // namespace

void FilterBuilder::refuse_bits(uint32_t number, int arg, uint32_t bits) {
  Block& block = checks_[number];
  load_arg(block, arg);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

void FilterBuilder::answer_values(uint32_t number, int arg, const std::vector<uint32_t>& values, uint32_t result,
                                  const std::vector<Slot>& slots) {
  Block& block = checks_[number];
  load_arg(block, arg);
  const auto count = static_cast<uint8_t>(values.size());
  for (uint8_t i = 0; i < count; ++i) {
    const Slot slot = i < slots.size() ? slots[i] : Slot::None;
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<uint8_t>(count - i), 0), slot});
  }
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
}

void FilterBuilder::allow_only_values(uint32_t number, int arg, const std::vector<uint32_t>& values,
                                      const std::vector<Slot>& slots, uint32_t otherwise) {
  Block& block = checks_[number];
  load_arg(block, arg);
  const auto count = static_cast<uint8_t>(values.size());
  for (uint8_t i = 0; i < count; ++i) {
    const Slot slot = i < slots.size() ? slots[i] : Slot::None;
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<uint8_t>(count - i), 0), slot});
  }
  block.push_back({BPF_STMT(BPF_RET | BPF_K, otherwise), Slot::None});
}

void FilterBuilder::answer_masked(uint32_t number, int arg, uint32_t mask, uint32_t value, uint32_t result) {
  Block& block = checks_[number];
  load_arg(block, arg);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
}

void FilterBuilder::answer_masked_where(uint32_t number, int arg_equal, uint32_t equal, int arg, uint32_t mask,
                                        uint32_t value, uint32_t result) {
  Block& block = checks_[number];
  load_arg(block, arg_equal);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, equal, 0, 4), Slot::None});
  load_arg(block, arg);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
}

void FilterBuilder::own_process_or(uint32_t number, int which, uint32_t forbidden_which, int who, uint32_t otherwise) {
  Block& block = checks_[number];
  load_arg(block, which);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, forbidden_which, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  load_arg(block, who);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, otherwise), Slot::None});
}

void FilterBuilder::answer_unless(uint32_t number, int arg, uint32_t value, int other, uint32_t except,
                                  uint32_t result) {
  Block& block = checks_[number];
  load_arg(block, arg);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 3), Slot::None});
  load_arg(block, other);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, except, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
}

void FilterBuilder::answer_above(uint32_t number, int arg, uint32_t value, int other, uint32_t most,
                                 uint32_t result) {
  Block& block = checks_[number];
  load_arg(block, arg);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 3), Slot::None});
  load_arg(block, other);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, most, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
}

void FilterBuilder::refuse_ioctl_families(std::span<const IoctlFamily> families, std::span<const uint32_t> queries) {
  constexpr uint32_t kTypeShift = 8;  // _IOC_TYPESHIFT
  constexpr uint32_t kDirShift = 30;  // _IOC_DIRSHIFT
  constexpr uint32_t kReadOnly = 2;   // _IOC_READ alone
  const size_t q = queries.size();
  const size_t f = families.size();
  // Laid out as: the queries, the type, one test per family, then the
  // direction test, the refusal and the end (where what follows runs).
  const size_t direction = q + 4 + f;
  const size_t refuse = direction + 3;
  const size_t pass = refuse + 1;
  auto offset = [](size_t from, size_t to) { return static_cast<uint8_t>(to - from - 1); };
  Block& block = checks_[__NR_ioctl];
  const size_t base = block.size();
  load_arg(block, 1);
  for (size_t i = 0; i < q; ++i) {
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, queries[i], offset(1 + i, pass), 0), Slot::None});
  }
  block.push_back({BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kTypeShift), Slot::None});
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff), Slot::None});
  for (size_t i = 0; i < f; ++i) {
    const size_t at = q + 3 + i;
    const size_t target = families[i].every_direction ? refuse : direction;
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, families[i].type, offset(at, target), 0), Slot::None});
  }
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(pass - (q + 3 + f) - 1), 0, 0), Slot::None});
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kDirShift), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kReadOnly, offset(direction + 2, pass), 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  assert(block.size() - base == pass);
}

void FilterBuilder::tcp_streams_only() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 6), Slot::None});
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 0, 3), Slot::None});
  load_arg(block, 2);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

void FilterBuilder::tcp_streams_or_unix() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kAllow), Slot::None});
  tcp_streams_only();
}

void FilterBuilder::tcp_streams_or_unix_connected() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  // Not Unix: past the six below, to the TCP checks.
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 6), Slot::None});
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kAllow), Slot::None});
  tcp_streams_only();
}

void FilterBuilder::unix_connected_only() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4), Slot::None});
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

void FilterBuilder::connected_pairs_only() {
  Block& block = checks_[__NR_socketpair];
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

void FilterBuilder::unix_sockets_only() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

void FilterBuilder::route_table_reads() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3), Slot::None});
  load_arg(block, 2);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_ROUTE, 0, 1), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kAllow), Slot::None});
}

void FilterBuilder::unix_streams_only() {
  Block& block = checks_[__NR_socket];
  load_arg(block, 0);
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 3), Slot::None});
  load_arg(block, 1);
  block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
  block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0), Slot::None});
  block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
}

std::vector<sock_filter> FilterBuilder::finish(std::vector<size_t>& supervisor, std::vector<size_t>& supervisor_group,
                                               std::vector<size_t>& self) {
  Block program;
  program.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)), Slot::None});
  program.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0), Slot::None});
  program.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  program.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), Slot::None});
#if defined(__x86_64__)
  // Calls through another convention (x32) are refused as a whole, since
  // their numbers differ.
  program.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1), Slot::None});
  program.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
#endif
  const std::vector<Range> all = ranges();
  const Block tree = search(all, 0, all.size());
  program.insert(program.end(), tree.begin(), tree.end());
  std::vector<sock_filter> out;
  out.reserve(program.size());
  for (size_t i = 0; i < program.size(); ++i) {
    if (program[i].slot == Slot::Supervisor) supervisor.push_back(i);
    if (program[i].slot == Slot::SupervisorGroup) supervisor_group.push_back(i);
    if (program[i].slot == Slot::Self) self.push_back(i);
    out.push_back(program[i].instruction);
  }
  return out;
}

void FilterBuilder::load_arg(Block& block, int arg) {
  // The low half of an argument: the whole of an int, a mode, a family or
  // an ioctl command.
  block.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                                                            static_cast<size_t>(arg) *
                                                                                sizeof(uint64_t))),
                   Slot::None});
}

std::vector<FilterBuilder::Range> FilterBuilder::ranges() const {
  std::map<uint32_t, uint32_t> all = answers_;
  for (const auto& entry : checks_) all.emplace(entry.first, kAllow);
  std::vector<Range> out;
  // Neighbours with one answer and no checks make one range.
  auto push = [&out](uint32_t first, uint32_t answer, bool checked) {
    if (!out.empty() && !checked && !out.back().checked && out.back().answer == answer) return;
    out.push_back({first, answer, checked});
  };
  uint64_t next = 0;  // the first number not yet covered
  for (const auto& [number, answer] : all) {
    if (number > next) push(static_cast<uint32_t>(next), kNotAvailable, false);
    push(number, answer, checks_.contains(number));
    next = static_cast<uint64_t>(number) + 1;
  }
  if (next <= UINT32_MAX) push(static_cast<uint32_t>(next), kNotAvailable, false);
  return out;
}

FilterBuilder::Block FilterBuilder::search(const std::vector<Range>& all, size_t begin, size_t end) const {
  if (end - begin == 1) {
    const Range& range = all[begin];
    Block leaf;
    if (range.checked) leaf = checks_.at(range.first);
    leaf.push_back({BPF_STMT(BPF_RET | BPF_K, range.answer), Slot::None});
    return leaf;
  }
  const size_t middle = begin + (end - begin) / 2;
  Block below = search(all, begin, middle);
  Block above = search(all, middle, end);
  Block node;
  if (below.size() <= 255) {
    node.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, all[middle].first, static_cast<uint8_t>(below.size()), 0),
                    Slot::None});
  } else {
    node.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, all[middle].first, 0, 1), Slot::None});
    node.push_back({BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(below.size()), 0, 0), Slot::None});
  }
  node.insert(node.end(), below.begin(), below.end());
  node.insert(node.end(), above.begin(), above.end());
  return node;
}

}  // namespace confinement
