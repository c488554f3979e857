// A tool's child process confined by the kernel: the restricted shell's
// programs and script skills run what a model or a downloaded package chose,
// so whatever their arguments mean they can write only in the workspace and
// a temporary folder of their own, read only that and what programs need to
// run, and never touch the program's data folder. See platform/confinement.h
// for the rules themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "skills/run_temp_dir.h"

namespace process {
struct Command;
}

namespace skills::execution {

/// What a confined tool program may reach besides the system folders.
struct Reach {
  /// The canonical workspace, already allowed as one: read and written.
  std::optional<std::filesystem::path> workspace;
  /// Folders or files it may read (a script skill's own install folder,
  /// even inside the data folder).
  std::vector<std::filesystem::path> readable;
};

/// The confinement of one run: it owns the run's private temporary folder
/// (run_temp_dir.h), removed with everything in it when this object goes.
class ConfinedRun {
 public:
  /// Confines `command` to `reach` plus a new private temporary folder
  /// (TMPDIR, TMP and TEMP point at it). Fails with the catalogue text
  /// "skills.confinementUnavailable" when the kernel cannot confine
  /// children (the program is then not to run at all), or with the text of
  /// a folder that cannot be made or a rule the kernel refuses.
  static Result<ConfinedRun> prepare(process::Command& command, const Reach& reach, bool is_zh);

  const std::filesystem::path& temp_dir() const { return temp_dir_.path(); }

 private:
  explicit ConfinedRun(RunTempDir temp_dir) : temp_dir_(std::move(temp_dir)) {}

  RunTempDir temp_dir_;
};

}  // namespace skills::execution
