#include "platform/os_error.h"

#include <cstring>

namespace oserr {

std::string text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace oserr
