// A skill package's ZIP bytes unpacked into a fresh folder: never a crash,
// and nothing written outside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "skills/zip_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path root = fuzz_support::scratch() / "zip";
  const fs::path target = root / "target";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(target);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)skills::install::extract_zip_entries(bytes, target, 1 << 20, false);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != target) std::abort();  // something landed beside the target
  }
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (entry.is_symlink()) std::abort();
  }
  return 0;
}
