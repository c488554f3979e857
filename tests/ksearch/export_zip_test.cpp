#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksearch/export_fixture.h"

namespace ksearch_test {
namespace {

struct ZipEntry {
  std::string content;
  mode_t type = 0;
  mode_t perm = 0;
};

/// Every entry of a ZIP file, read back with libarchive.
std::map<std::string, ZipEntry> read_zip(const fs::path& path) {
  std::map<std::string, ZipEntry> entries;
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  EXPECT_EQ(archive_read_open_filename(reader.get(), path.c_str(), 1 << 16), ARCHIVE_OK)
      << archive_error_string(reader.get());
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    ZipEntry read;
    read.type = archive_entry_filetype(entry);
    read.perm = archive_entry_perm(entry);
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) read.content.append(buffer, n);
    EXPECT_GE(n, 0) << archive_error_string(reader.get());
    entries[archive_entry_pathname(entry)] = std::move(read);
  }
  return entries;
}

class ExportZip : public ExportTest {};

TEST_F(ExportZip, TheZipHoldsTheFolderLayoutAndReplacesTheFolder) {
  const fs::path out = db_.dir() / "chosen";
  fs::create_directories(out / "Veltrin-knowledge-1700000000000");
  std::ofstream(out / "Veltrin-knowledge-1700000000000.zip") << "older export";

  json input = request("all", {"markdown", "json", "jsonl", "txt"});
  input["includeSourceFiles"] = true;
  input["includeDisabledChunks"] = true;
  input["outputDir"] = "  " + out.string() + " ";
  // The same export as a folder, to compare the archive with.
  json as_folder = input;
  as_folder["outputDir"] = (db_.dir() / "plain").string();
  ASSERT_TRUE(run(as_folder).ok());
  const fs::path plain = db_.dir() / "plain" / "Veltrin-knowledge-1700000000000";

  input["zip"] = true;
  auto result = run(input);
  ASSERT_TRUE(result.ok()) << result.error();
  // The folder had to take "-2"; the ZIP is named from the plain name, made free.
  const fs::path zip = out / "Veltrin-knowledge-1700000000000-2.zip";
  EXPECT_EQ((*result)["path"], zip.string());
  EXPECT_EQ((*result)["openedPath"], out.string());
  EXPECT_FALSE(fs::exists(out / "Veltrin-knowledge-1700000000000-2"));
  EXPECT_TRUE(fs::is_directory(out / "Veltrin-knowledge-1700000000000"));
  EXPECT_EQ(read(out / "Veltrin-knowledge-1700000000000.zip"), "older export");

  auto entries = read_zip(zip);
  std::set<std::string> names;
  for (const auto& [name, entry] : entries) {
    names.insert(name);
    EXPECT_EQ(entry.type, AE_IFREG) << name;
    EXPECT_EQ(entry.perm, 0644u) << name;
    // The export id and the zip flag are the only differences.
    if (name == "manifest.json" || name == "backup/knowledge-backup.json") {
      json packed = jsonx::parse(entry.content).value();
      EXPECT_EQ(packed["export"]["zip"], true);
      EXPECT_EQ(packed["bases"], jsonx::parse(read(plain / name)).value()["bases"]);
      continue;
    }
    EXPECT_EQ(entry.content, read(plain / name)) << name;
  }
  EXPECT_EQ(names, files_under(plain));
  EXPECT_TRUE(names.count("markdown/README.md"));
  EXPECT_TRUE(names.count("sources/kb_r/" + archived_ + "/report.pdf"));
}

}  // namespace
}  // namespace ksearch_test
