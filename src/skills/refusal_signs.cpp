// The words follow what the runtimes print, as direct_connection_signs does:
// a run that prints them for another reason gets a sentence it did not
// need, which costs less than a bare "Permission denied" where a rule of the
// run's own was the cause.
#include "skills/refusal_signs.h"

#include <array>
#include <string>

#include "platform/text.h"

namespace skills::execution {

namespace {

constexpr std::array<std::string_view, 7> kPermissionSigns = {
    // The C library's texts (coreutils, git, Python's OSError, most others).
    "permission denied",
    "operation not permitted",
    "read-only file system",
    // Node's and npm's codes ("EACCES: permission denied, mkdir …").
    "eacces",
    "eperm",
    "erofs",
    // Python's exception, also where a library rewords the message.
    "permissionerror",
};

bool holds_any(std::string_view output, const auto& signs) {
  const std::string lower = text::ascii_lower(output);
  for (std::string_view sign : signs) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool shows_permission_refusal(std::string_view output) { return holds_any(output, kPermissionSigns); }

bool shows_flag_refusal(std::string_view output) {
  return holds_any(output, std::array<std::string_view, 1>{"while setting flags on"});
}

}  // namespace skills::execution
