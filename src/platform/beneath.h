// Opening a path that someone else named (the model, an outside party)
// below a folder held open, relative to descriptors only: ".." cannot climb
// above the folder and an absolute path is refused. A process working in
// that folder at the same time (swapping a folder for a link, say) can make
// an open fail, never lead it outside. Whatever is checked afterwards is
// checked on the descriptor answered here, never on the name again.
//
// Two strengths. `open` follows no symbolic link at all: for folders whose
// files the program reads for itself (a private folder, a project's
// manifest). `resolve` follows the links that stay below the folder, as the
// workspace rules allow a model's paths to (a project's "docs" linked to a
// folder inside, node_modules/.bin), and refuses one that leads out, saying
// which.
//
// The kernel does it in one call (openat2 with RESOLVE_BENEATH, and
// RESOLVE_NO_SYMLINKS for `open`) where it can; where openat2 is missing or
// refused (an old kernel, a container's system-call filter) the names are
// walked one by one, each opened without following a link below the
// descriptor of the one before, a link's text read from the link opened and
// resolved on in the same way, with the same answers.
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

/// Links one `resolve` follows at most, as the kernel's own path walk.
inline constexpr int kMaxLinks = 40;

/// A folder held open as the top of a resolution.
struct Root {
  int fd = -1;
  /// Its real path (absolute, canonical). An absolute link naming a place
  /// below it is followed from `fd`; without it every absolute link leads
  /// out.
  std::string_view path;
};

/// What `resolve` answers.
struct Resolved {
  process::UniqueFd fd;
  int error = 0;
  /// With EXDEV: a symbolic link led out (else a ".." of the caller's text
  /// climbed above the root), and that link's path below the root (its real
  /// names joined by "/").
  bool link_out = false;
  std::string link;
  /// On success: the real path below the root of what was opened, names
  /// joined by "/"; "" for the root itself.
  std::string names;

  bool ok() const { return error == 0; }
};

/// Opens `relative` below the root as open(2) would with `flags` (and
/// `mode` with O_CREAT), following symbolic links, relative ones from the
/// folder they lie in and absolute ones that name a place below root.path
/// from the root, as long as every step stays below the root; a final link
/// too, unless `flags` has O_NOFOLLOW, or O_CREAT with O_EXCL (which, as in
/// open(2), answers EEXIST for a link). A ".." above the root is followed
/// only straight back down by the root's own names ("../ws/x" for a root
/// named ws, whose real path is inside), continuing at the root's
/// descriptor. O_CLOEXEC is always added. An empty text or "." names the
/// root, a final "/" asks for a folder. Fails with:
///   EXDEV  when ".." climbs above the root otherwise, the path is absolute,
///          or a link leads out (`link_out`, `link`);
///   ELOOP  past kMaxLinks links (a loop), on a kernel's magic link (/proc),
///          or for a final link with O_NOFOLLOW;
///   EINVAL when the text holds a NUL byte;
///   else the open's own error (ENOENT, ENOTDIR, EACCES, ...).
/// A link changed while it is followed can make the call fail or reach
/// another place below the root, never one outside it.
Resolved resolve(const Root& root, std::string_view relative, int flags, mode_t mode = 0);

/// What `open_from_top` answers.
struct Top {
  process::UniqueFd fd;  // O_PATH folder
  int error = 0;
  /// The absolute path opened, without "." and empty names and with each
  /// ".." taking the name before it away (no link is on it, so that is its
  /// real path); with ELOOP, the path of the component that is a link.
  std::string path;

  bool ok() const { return error == 0; }
};

/// Opens the folder `absolute` names from "/", name by name, following no
/// link in any component. Fails with EINVAL for a relative path or a NUL
/// byte, ELOOP when a component is a symbolic link (`path` names it),
/// ENOTDIR when the last one is no folder, ENOENT when an earlier one is
/// none, else the open's own error.
Top open_from_top(std::string_view absolute);

/// Test seam: false makes every open walk the names itself, as where the
/// kernel has no openat2; true goes back to asking the kernel (when it can).
void use_openat2_for_testing(bool enabled);

}  // namespace beneath
