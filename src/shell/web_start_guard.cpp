// The read of a starting web process's id, answered when the process is gone.
#include "shell/web_start_guard.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "logs/log.h"
#include "shell/main_thread.h"

namespace shell {

bool is_gone_start_read(int socket, const msghdr* message, size_t control_room, int flags, ssize_t received) {
  if (received != 0 || flags != 0 || message == nullptr || !on_main_thread()) return false;
  if (message->msg_iovlen != 1 || message->msg_iov == nullptr || message->msg_iov[0].iov_len != 1) return false;
  if (message->msg_control == nullptr || control_room != CMSG_SPACE(sizeof(ucred))) return false;
  int asked = 0;
  socklen_t size = sizeof asked;
  return ::getsockopt(socket, SOL_SOCKET, SO_PASSCRED, &asked, &size) == 0 && asked != 0;
}

ssize_t answer_gone_start(msghdr* message, size_t control_room) {
  static_cast<char*>(message->msg_iov[0].iov_base)[0] = 0;
  message->msg_controllen = control_room;
  std::memset(message->msg_control, 0, control_room);
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred credentials{kGoneProcessId, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
  message->msg_flags = 0;
  return 1;
}

}  // namespace shell

// Every recvmsg of the process comes here (the dynamic linker binds WebKit's,
// GLib's and the program's calls to the program's own definition first) and
// goes on to the next definition, the C library's or a sanitizer's, as it
// was; only the read above is answered here.
extern "C" ssize_t recvmsg(int socket, msghdr* message, int flags) {
  using Real = ssize_t (*)(int, msghdr*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recvmsg"));
  const size_t control_room = message != nullptr ? message->msg_controllen : 0;
  const ssize_t received =
      real != nullptr ? real(socket, message, flags) : ::syscall(SYS_recvmsg, socket, message, flags);
  if (shell::is_gone_start_read(socket, message, control_room, flags, received)) {
    logs::warn("boot", "a web process ended while it was being started; WebKit is told it ended, not left to end "
                       "the program");
    return shell::answer_gone_start(message, control_room);
  }
  return received;
}
