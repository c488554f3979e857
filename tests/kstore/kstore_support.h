// Small helpers of the knowledge-store tests: a temporary folder with file
// writers, ZIP packages written with libarchive, the committed PDF fixtures,
// and stand-in programs on PATH for the converters this machine lacks.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/ids.h"
#include "sandbox/converter_confinement.h"
#include "support/temp_dir.h"

namespace kstore_test {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) { return fs::absolute(fs::path(__FILE__)).parent_path() / "fixtures" / name; }

class TempDir : public support::TempDir {
 public:
  /// A ZIP file whose entries are stored in the given order (deflated).
  /// With `password`, every entry is encrypted (traditional PKWARE).
  fs::path write_zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::optional<std::string>& password = std::nullopt) const {
    fs::path file = path() / name;
    fs::create_directories(file.parent_path());
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (password) {
      EXPECT_EQ(archive_write_set_options(writer, "zip:encryption=zipcrypt"), ARCHIVE_OK)
          << archive_error_string(writer);
      archive_write_set_passphrase(writer, password->c_str());
    }
    EXPECT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    for (const auto& [entry_name, content] : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, entry_name.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
      archive_write_data(writer, content.data(), content.size());
      archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return file;
  }
};

/// A folder of stand-in programs that becomes PATH for the test's lifetime,
/// optionally followed by the real PATH (so pdftotext stays reachable).
class ProgramPath {
 public:
  explicit ProgramPath(bool keep_system_path) : previous_(env::get("PATH")) {
    std::string path = dir_.path().string();
    if (keep_system_path && previous_) path += ":" + *previous_;
    env::set_for_testing("PATH", path);
    // Converters run confined: the stand-ins may write their call records.
    confinement::set_converter_writable_for_testing(dir_.path());
  }
  ~ProgramPath() {
    confinement::set_converter_writable_for_testing(std::nullopt);
    env::set_for_testing("PATH", previous_);
  }
  ProgramPath(const ProgramPath&) = delete;
  ProgramPath& operator=(const ProgramPath&) = delete;

  /// A program `name` running the shell `body`; its arguments are appended
  /// one per line to the file returned by `calls(name)`.
  void add(const std::string& name, const std::string& body) {
    fs::path script = dir_.path() / name;
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls(name).string()
                          << "'; done\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path calls(const std::string& name) const { return dir_.path() / (name + ".calls"); }

  std::vector<std::string> recorded(const std::string& name) const {
    std::ifstream in(calls(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace kstore_test
