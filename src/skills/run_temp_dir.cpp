#include "skills/run_temp_dir.h"

#include <string>
#include <system_error>

#include "platform/process.h"
#include "skills/run_folders.h"

namespace skills::execution {

namespace fs = std::filesystem;

Result<RunTempDir> RunTempDir::make_for(process::Command& command) {
  // Named for this instance, so a start after a crash knows it is left over.
  fs::path folder = TRY(run_folders::make(run_folders::system_temp(), run_folders::kToolPrefix));
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, folder.native());
  return RunTempDir(std::move(folder));
}

RunTempDir::RunTempDir(RunTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RunTempDir::~RunTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace skills::execution
