// The data-folder lock and the local socket that carries "show your window".
#include "startup/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "logs/log.h"
#include "platform/dirs.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace instance {

namespace {

using process::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Decides whether this process is the first on a data folder: a file lock settles the question and
// an abstract Unix socket carries the message between the two processes. Claim::take opens the
// lock file, names the socket after the folder and tries the lock; the winner keeps the lock and a
// listener, while the loser connects, checks the peer's user and waits for kShown. That reply is
// sent only when the winner calls answer_waiting_starts, so its main loop must do so within the
// later start's timeout.
constexpr char kShown[] = "shown\n";
constexpr std::chrono::milliseconds kConnectRetry{50};

sockaddr_un address_for(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: the name starts after a NUL byte and lives only as long as its
  // socket, so a crash leaves nothing stale behind.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Counts the family field, the leading NUL and the name exactly: 2 + 1 + 20 = 23 for a
  // 20-character name. With sizeof address instead, the trailing zero bytes would become part of
  // the abstract name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The kernel supplies these credentials, not the peer; a failed query counts as a different user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

Result<UniqueFd> open_lock(const std::filesystem::path& data_dir) {
  auto made = dirs::create_dir_all(data_dir);
  if (!made.ok()) return fail("cannot create " + paths::display(data_dir) + ": " + made.error());
  std::filesystem::path file = data_dir / kLockFileName;
  // Without O_CLOEXEC an exec'd child could inherit the descriptor and keep the flock held after
  // this process has ended.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("cannot open " + paths::display(file) + ": " + oserr::text(errno));
  return fd;
}

UniqueFd listen_on(const std::string& name) {
  // Non-blocking, so the accept loop in answer_waiting_starts ends with EAGAIN once the queue is
  // empty.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return UniqueFd();
  socklen_t length = 0;
  sockaddr_un address = address_for(name, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 8) != 0) {
    logs::warn("boot", "later starts cannot reach this one: " + oserr::text(errno));
    return UniqueFd();
  }
  return fd;
}

// Connects to the holder, retrying while it has the lock but is not yet
// listening (it binds right after locking, so the gap is short).
Result<UniqueFd> connect_to_holder(const std::string& name, SteadyClock::time_point deadline) {
  socklen_t length = 0;
  sockaddr_un address = address_for(name, length);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return oserr::error(errno);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    int code = errno;
    // Only the codes that can mean "not listening yet" are retried. The pause is counted
    // beforehand: with 30 ms left, now + 50 ms passes the deadline and the error is returned at
    // once.
    if ((code != ECONNREFUSED && code != ENOENT) || SteadyClock::now() + kConnectRetry > deadline) {
      return oserr::error(code);
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
}

// Waits for the holder's answer until the deadline.
Status await_answer(int fd, SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  // A zero SO_RCVTIMEO means no time limit, so a deadline already passed becomes 1 microsecond.
  if (left.count() <= 0) left = std::chrono::microseconds(1);
  timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[16];
  // A stream may split the six bytes, such as "sho" then "wn\n", so pieces are joined. End of
  // stream or a timeout leaves a short answer, which the comparison rejects.
  while (answer.size() < sizeof kShown - 1) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (answer != kShown) return fail("it did not answer");
  return {};
}

}  // namespace

std::string socket_name(dev_t device, ino_t inode) {
  char name[64];
  // At most 17 + 16 + 1 + 16 = 50 characters for 64-bit values, which fits both this buffer and
  // sun_path after its NUL.
  std::snprintf(name, sizeof name, "veltrin-instance-%llx-%llx", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return name;
}

Result<Claim> Claim::take(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  UniqueFd lock = TRY(open_lock(data_dir));
  struct stat folder {};
  // Comes after open_lock, which creates the folder if it was missing.
  if (::stat(data_dir.c_str(), &folder) != 0) {
    return fail("cannot read " + paths::display(data_dir) + ": " + oserr::text(errno));
  }
  const std::string name = socket_name(folder.st_dev, folder.st_ino);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    Claim claim;
    claim.lock_ = std::move(lock);
    claim.listener_ = listen_on(name);
    return claim;
  }
  // Only EWOULDBLOCK means another holder; other errors must not lead to a handover.
  if (errno != EWOULDBLOCK) return fail("cannot lock " + paths::display(data_dir / kLockFileName) + ": " + oserr::text(errno));

  const std::string busy = "another Veltrin is using " + paths::display(data_dir) + " and ";
  auto holder = connect_to_holder(name, deadline);
  if (!holder.ok()) return fail(busy + "cannot be reached: " + holder.error());
  if (!same_user(holder->get())) return fail(busy + "belongs to another user");
  auto answered = await_answer(holder->get(), deadline);
  if (!answered.ok()) return fail(busy + answered.error());
  return Claim();
}

int Claim::answer_waiting_starts() {
  int shown = 0;
  while (listener_.valid()) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN: nobody else is waiting
    }
    // Leaving the iteration closes the peer, so a refused start reads end of stream instead of
    // waiting out its timeout.
    if (!same_user(peer.get())) continue;
    // The answer fits any socket buffer; a start that already gave up just
    // misses it.
    (void)::send(peer.get(), kShown, sizeof kShown - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Counted even if the send failed, since that start still asked for the window.
    ++shown;
  }
  return shown;
}

}  // namespace instance
