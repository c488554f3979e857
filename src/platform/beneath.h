// Opening a path that someone else named (the model, an outside party)
// below a folder held open, in one step: no symbolic link is followed
// anywhere on the way, ".." cannot climb above the folder, an absolute path
// is refused. A process working in that folder at the same time (swapping a
// folder for a link, say) can make an open fail, never lead it outside.
// Whatever is checked afterwards is checked on the descriptor answered here,
// never on the name again.
//
// The kernel does it in one call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) where it can; where openat2 is missing or refused (an
// old kernel, a container's system-call filter) the names are walked one by
// one, each opened without following a link below the descriptor of the one
// before, with the same answers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace beneath {

/// A descriptor, or the system's error number of the failure.
struct Opened {
  process::UniqueFd fd;
  int error = 0;

  bool ok() const { return error == 0; }
};

/// Opens `relative` below the folder `root_fd` (any descriptor of a folder;
/// an O_PATH one will do) with the open(2) `flags` (and `mode` with
/// O_CREAT); O_NOFOLLOW and O_CLOEXEC are always added. An empty text or
/// "." names the folder itself, and a final "/" asks for a folder, as open(2)
/// reads it. Fails with:
///   ELOOP  when the path is, or passes through, a symbolic link (also with
///          O_PATH, which would otherwise answer the link itself);
///   EXDEV  when ".." would climb above the folder, or the path is absolute;
///   EINVAL when the text holds a NUL byte (no name can);
///   else the open's own error (ENOENT, ENOTDIR, EACCES, EEXIST for O_EXCL
///   on anything there, a link included, ...).
Opened open(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

/// The names of `relative` below the folder: "" and "." dropped, each ".."
/// taking away the name before it. Nullopt when a ".." would climb above the
/// folder. After a successful open, the folder's real path joined with these
/// names is the real path of what was opened (no link was followed).
std::optional<std::vector<std::string>> normal_names(std::string_view relative);

/// Test seam: false makes every open walk the names itself, as where the
/// kernel has no openat2; true goes back to asking the kernel (when it can).
void use_openat2_for_testing(bool enabled);

}  // namespace beneath
