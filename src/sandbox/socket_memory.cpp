// Asking the kernel's socket diagnostics what a run's sockets hold.
#include "sandbox/socket_memory.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace socket_memory {

namespace {

// Measures in bytes what a set of sockets holds, by asking the kernel's socket diagnostics over
// netlink. Probe::open fixes the scope (a whole namespace, or one uid and some loopback ports) and
// opens the netlink socket; bytes() then runs a Unix dump and, when ports were given, a TCP dump
// for each IP family. The dumps go through dump(), which walks the replies and hands each socket
// to a lambda that filters and adds up. A separate query, on a netlink socket of its own, tells
// whether a given socket file has a listener.
constexpr uint32_t kAllStates = ~0U;
constexpr uint32_t kListening = 10;  // TCP_LISTEN, the state of a listening Unix socket

// The u32 array of an SK_MEMINFO attribute, or nullptr.
const uint32_t* meminfo_of(const rtattr* attribute) {
  // A shorter array is refused whole, so callers can index the SK_MEMINFO_ fields without a bounds
  // check of their own.
  if (RTA_PAYLOAD(attribute) < SK_MEMINFO_VARS * sizeof(uint32_t)) return nullptr;
  return static_cast<const uint32_t*>(RTA_DATA(attribute));
}

bool is_loopback(int family, const uint32_t* address) {
  if (family == AF_INET) return (ntohl(address[0]) >> 24) == 127;
  // ::1, or an IPv4 loopback address mapped into IPv6.
  if (address[0] != 0 || address[1] != 0) return false;
  if (address[2] == 0) return ntohl(address[3]) == 1;
  return ntohl(address[2]) == 0xffff && (ntohl(address[3]) >> 24) == 127;
}

// The header of a dump request of `length` bytes.
nlmsghdr dump_header(size_t length, uint32_t sequence) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(length);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket, answered as a series of messages closed by
  // NLMSG_DONE, which dump() waits for.
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  return header;
}

}  // namespace

// Can be called again: the previous socket is closed first. The ports are copied, at most
// kMaxPorts of them, so the caller's array need not outlive the call. The netlink socket belongs
// to the network namespace the calling thread is in now, and later dumps describe that one. After
// a failure bytes() returns -1.
bool Probe::open(bool whole_namespace, uid_t uid, const uint16_t* ports, size_t port_count) noexcept {
  close();
  whole_namespace_ = whole_namespace;
  uid_ = uid;
  port_count_ = port_count < kMaxPorts ? port_count : kMaxPorts;
  for (size_t i = 0; i < port_count_; ++i) ports_[i] = ports[i];
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return netlink_ >= 0;
}

void Probe::close() noexcept {
  if (netlink_ >= 0) ::close(netlink_);
  netlink_ = -1;
}

// Sends `request` (a netlink message of `length` bytes) and hands every
// answer's payload and attributes to `each`; false when the dump failed.
template <typename Each>
static bool dump(int netlink, void* request, size_t length, size_t header, Each&& each) {
  // A port id of zero, left by the zero initialisation, addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(netlink, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // The only successful end. Any other way out returns false after `each` may already have
      // run, so callers must discard what they gathered.
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      // Skips a message too short for its fixed struct, so `each` can read the whole payload.
      if (message->nlmsg_len < NLMSG_LENGTH(header)) continue;
      const void* payload = NLMSG_DATA(message);
      auto* attribute = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(header));
      // The attributes follow the fixed struct, rounded up to netlink's alignment. With the
      // 16-byte unix_diag_msg they start at byte 32, so a 72-byte message leaves 40 bytes of
      // attributes.
      int attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(header)));
      each(payload, attribute, attributes);
    }
  }
}

long long Probe::unix_bytes() noexcept {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header = dump_header(sizeof message, ++sequence_);
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = kAllStates;
  message.request.udiag_show = UDIAG_SHOW_MEMINFO | UDIAG_SHOW_UID | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  long long total = 0;
  const bool read = dump(netlink_, &message, sizeof message, sizeof(unix_diag_msg),
                         [&](const void*, rtattr* attribute, int left) {
                           long long sent = 0;
                           long long queued = 0;
                           // Stays true when the kernel sends no peer attribute. While a sender is
                           // open, its unread data counts under its own `sent` and the receiver's
                           // queue is ignored, or it would count twice; once the sender has
                           // closed, the receiver's `queued` stands in for it.
                           bool peer_gone = true;
                           bool mine = whole_namespace_;
                           bool owner_known = false;
                           for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                             if (attribute->rta_type == UNIX_DIAG_MEMINFO) {
                               if (const uint32_t* info = meminfo_of(attribute)) sent = info[SK_MEMINFO_WMEM_ALLOC];
                             } else if (attribute->rta_type == UNIX_DIAG_RQLEN &&
                                        RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
                               queued = static_cast<const unix_diag_rqlen*>(RTA_DATA(attribute))->udiag_rqueue;
                             } else if (attribute->rta_type == UNIX_DIAG_PEER &&
                                        RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                               peer_gone = *static_cast<const uint32_t*>(RTA_DATA(attribute)) == 0;
                             } else if (attribute->rta_type == UNIX_DIAG_UID &&
                                        RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                               owner_known = true;
                               mine = mine || *static_cast<const uint32_t*>(RTA_DATA(attribute)) == uid_;
                             }
                           }
                           // A kernel that names no owner (before 5.3): every socket counts.
                           if (!mine && owner_known) return;
                           // What a closed sender left queued is charged to no
                           // socket still listed: it counts where it waits.
                           total += sent + (peer_gone ? queued : 0);
                         });
  return read ? total : -1;
}

bool Probe::counts_tcp(int family, const void* payload) const noexcept {
  if (whole_namespace_) return true;
  const auto* message = static_cast<const inet_diag_msg*>(payload);
  // The ports come in network byte order, while ports_ is compared in host order.
  const uint16_t local = ntohs(message->id.idiag_sport);
  const uint16_t remote = ntohs(message->id.idiag_dport);
  for (size_t i = 0; i < port_count_; ++i) {
    // Port and loopback address must match on the same end. With port 8080 listed, the server's
    // socket matches by its local end and the client's by its remote end, while a connection to
    // port 8080 on another host does not count.
    if (local == ports_[i] && is_loopback(family, message->id.idiag_src)) return true;
    if (remote == ports_[i] && is_loopback(family, message->id.idiag_dst)) return true;
  }
  return false;
}

long long Probe::tcp_bytes(int family) noexcept {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header = dump_header(sizeof message, ++sequence_);
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Extensions are requested by bit number less one: INET_DIAG_SKMEMINFO is 7, so this sets bit 6,
  // or 64.
  message.request.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
  message.request.idiag_states = kAllStates;
  long long total = 0;
  const bool read = dump(netlink_, &message, sizeof message, sizeof(inet_diag_msg),
                         [&](const void* payload, rtattr* attribute, int left) {
                           if (!counts_tcp(family, payload)) return;
                           for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                             if (attribute->rta_type != INET_DIAG_SKMEMINFO) continue;
                             if (const uint32_t* info = meminfo_of(attribute)) {
                               // Widening the first term makes the whole sum 64-bit, so the three
                               // 32-bit counters cannot wrap.
                               total += static_cast<long long>(info[SK_MEMINFO_RMEM_ALLOC]) +
                                        info[SK_MEMINFO_WMEM_QUEUED] + info[SK_MEMINFO_BACKLOG];
                             }
                           }
                         });
  return read ? total : -1;
}

long long Probe::bytes() noexcept {
  if (netlink_ < 0) return -1;
  const long long unix_held = unix_bytes();
  if (unix_held < 0) return -1;
  long long total = unix_held;
  if (port_count_ > 0) {
    for (int family : {AF_INET, AF_INET6}) {
      const long long held = tcp_bytes(family);
      // A family whose dump failed (-1) adds nothing, whereas a failed Unix dump fails the whole
      // measurement.
      if (held > 0) total += held;
    }
  }
  return total;
}

bool listening_in_this_namespace(uint64_t device, uint64_t inode) noexcept {
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header = dump_header(sizeof message, 1);
  message.request.sdiag_family = AF_UNIX;
  // The request takes a mask of states, so state 10 becomes bit 10, or 1024.
  message.request.udiag_states = 1U << kListening;
  message.request.udiag_show = UDIAG_SHOW_VFS;
  // The diagnostics give the file system's number as the kernel keeps it,
  // stat as it encodes it for programs.
  const uint64_t kernel_device = (static_cast<uint64_t>(major(device)) << 20) | minor(device);
  bool found = false;
  const bool read = dump(netlink, &message, sizeof message, sizeof(unix_diag_msg),
                         [&](const void*, rtattr* attribute, int left) {
                           for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                             if (attribute->rta_type != UNIX_DIAG_VFS ||
                                 RTA_PAYLOAD(attribute) < sizeof(unix_diag_vfs)) {
                               continue;
                             }
                             const auto* vfs = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
                             // Inode numbers are unique only within one file system, so the device
                             // must match too; 8:1 is 8 * 1048576 + 1 = 8388609 in the kernel's
                             // form. An earlier match is kept, because the dump runs on to its
                             // end.
                             found = found || (vfs->udiag_vfs_ino == inode && vfs->udiag_vfs_dev == kernel_device);
                           }
                         });
  ::close(netlink);
  return read && found;
}

}  // namespace socket_memory
