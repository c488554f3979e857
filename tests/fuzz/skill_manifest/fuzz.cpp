// A skill folder's manifests: skill.json text, SKILL.md with its front
// matter, and _meta.json beside it (the same bytes serve all three).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz_support.h"
#include "skills/skill_json.h"
#include "skills/skill_md.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace skills::manifest;
  (void)parse_skill_json(text);
  (void)split_front_matter(text);
  const auto folder = fuzz_support::scratch() / "skill";
  std::filesystem::create_directories(folder);
  for (const char* name : {"SKILL.md", "_meta.json"}) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(size));
  }
  (void)parse_skill_md(folder / "SKILL.md", folder / "_meta.json", false);
  return 0;
}
