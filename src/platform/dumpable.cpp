// Turning dumpability off for this process.
#include "platform/dumpable.h"

#include <sys/prctl.h>

#include <cerrno>

#include "platform/os_error.h"

namespace dumpable {

Status disable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return oserr::error(errno);
  return {};
}

bool enabled() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

}  // namespace dumpable
