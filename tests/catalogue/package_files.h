// Small helpers that lay out skill package folders for the catalogue tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json.h"

namespace catalogue_test {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A valid script-skill manifest; tests change single members.
inline json script_manifest(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"description", "Does " + name},
          {"version", "1.0.0"},
          {"handlerType", "command"},
          {"entry", "run.js"},
          {"runtime", "node"},
          {"permissionLevel", "safe"},
          {"parametersSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

/// A script-skill package: skill.json plus its entry file.
inline void write_script_package(const std::filesystem::path& folder, const json& manifest) {
  write_file(folder / "skill.json", manifest.dump(2));
  if (manifest.contains("entry") && manifest["entry"].is_string() && !manifest["entry"].get<std::string>().empty()) {
    write_file(folder / manifest["entry"].get<std::string>(), "console.log('ok')\n");
  }
}

/// An instruction-skill package with the given front-matter lines and body.
inline void write_instruction_package(const std::filesystem::path& folder, const std::string& front_matter,
                                      const std::string& body = "Follow these steps.") {
  write_file(folder / "SKILL.md", "---\n" + front_matter + "\n---\n" + body + "\n");
}

}  // namespace catalogue_test
