// Sentences added to a failed run's answer where the program's own error
// does not say what a user or a model can act on: a limit of the run that
// ended it (the system's "File size limit exceeded" reads as a crash), or
// something this machine's sandbox keeps from runs (where the kernel gives
// runs no namespaces of their own, or is older) that the program met.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace process {
struct ExitStatus;
}

namespace skills::execution {

/// What a run had, for its notes.
struct RunSetting {
  bool namespaces = true;   // a root and namespaces of its own
  int landlock_abi = 0;     // the kernel's Landlock ABI (0: none)
  uint64_t cpu_seconds = 0;  // its processor-time limit per process, 0: none
  // The folders it writes (its temporary folder, the workspace): a refusal
  // there is none of /tmp's, wherever they lie.
  std::vector<std::string> own_folders;
};

/// The notes for a run that ended with `status` after printing `output`
/// (its standard output and error), in the catalogue's words; none when
/// nothing it printed points at a limit or a refusal of the sandbox.
std::vector<std::string> run_notes(const RunSetting& setting, const process::ExitStatus& status,
                                   std::string_view output, bool is_zh);

}  // namespace skills::execution
