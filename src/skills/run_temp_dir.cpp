#include "skills/run_temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/os_error.h"
#include "platform/process.h"

namespace skills::execution {

namespace fs = std::filesystem;

Result<RunTempDir> RunTempDir::make_for(process::Command& command) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "veltrin-tool-XXXXXX").native();
  // mkdtemp makes the folder for its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return oserr::error(errno);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, pattern);
  return RunTempDir(fs::path(pattern));
}

RunTempDir::RunTempDir(RunTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RunTempDir::~RunTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace skills::execution
