/*
 * Checks the ZIP form of an export from two sides: libarchive reads the entries back with their
 * content, and a small hand-written parser reads the fields of the central directory. The first
 * test runs one request twice, as a folder and then as a ZIP, and takes the folder as the expected
 * content. The second swaps a source file for a large one, exports in a shifted time zone and
 * compares stamps, flags and modes.
 */
#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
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
  // The deleter frees the reader on return; the entry pointer filled in below belongs to the
  // reader and must not be freed.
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
    // The count is signed: 0 ends the entry and a negative value is a read error. Both end the
    // loop, so the check after it tells them apart.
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
  // The padding must not reach the path: the answer is compared with the unpadded folder below.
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
  // The loop sees just what the ZIP holds; comparing the sets also finds a file it lacks.
  EXPECT_EQ(names, files_under(plain));
  EXPECT_TRUE(names.count("markdown/README.md"));
  EXPECT_TRUE(names.count("sources/kb_r/" + archived_ + "/report.pdf"));
}

/// What the central directory says of one entry.
struct RawEntry {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t external = 0;
};

/// The central directory of a ZIP file without a comment, read byte by byte.
std::map<std::string, RawEntry> central_directory(const std::string& bytes) {
  // Little-endian: the bytes 0x50 0x4b give 0x4b50. The cast to uint8_t keeps a char above 0x7f
  // from spreading its sign bit into the result.
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | uint32_t(u16(at + 2)) << 16); };
  std::map<std::string, RawEntry> entries;
  // The end record is 22 bytes without a comment, so the input must be at least that long.
  const size_t end = bytes.size() - 22;
  EXPECT_EQ(u32(end), 0x06054b50u);
  size_t at = u32(end + 16);
  for (uint16_t i = 0; i < u16(end + 10); ++i) {
    EXPECT_EQ(u32(at), 0x02014b50u);
    RawEntry entry{u16(at + 8), u16(at + 10), u16(at + 12), u16(at + 14), u32(at + 38)};
    const size_t name_length = u16(at + 28);
    entries[bytes.substr(at + 46, name_length)] = entry;
    // A header has 46 fixed bytes, then the name, extra field and comment; a 10-byte name with
    // neither of the others moves on by 56.
    at += 46 + name_length + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

TEST_F(ExportZip, EntriesCarryTheTimeInUtcAndLargeFilesArriveWhole) {
  // A zone far from UTC, so a local-time stamp cannot pass for a UTC one.
  const char* zone = std::getenv("TZ");
  // Copied, since setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "XST-9", 1);
  ::tzset();

  // A source file several blocks long whose bytes barely compress.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed and unsigned wraparound give the same bytes on each run; the top byte is taken
  // because the low bits of such a generator repeat quickly.
  uint32_t state = 12345;
  for (char& c : large) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  fs::path copy = db_.dir() / "knowledge" / "sources" / "kb_r" / archived_ / "report.pdf";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the export reads it.
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << large;

  json input = request("document", {"txt"});
  input["documentId"] = archived_;
  input["includeSourceFiles"] = true;
  input["zip"] = true;
  auto result = run(input);
  // Restored before the first ASSERT, which would return and leave the shifted zone to later
  // tests.
  if (previous_zone) {
    ::setenv("TZ", previous_zone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(result.ok()) << result.error();

  const fs::path zip = (*result)["path"].get<std::string>();
  auto entries = read_zip(zip);
  const std::string source = "sources/kb_r/" + archived_ + "/report.pdf";
  ASSERT_TRUE(entries.count(source));
  EXPECT_EQ(entries[source].content.size(), large.size());
  EXPECT_TRUE(entries[source].content == large);

  // The export's clock reads 2023-11-14 22:13:20 UTC (07:13:20 the next day in
  // the zone above).
  const uint16_t date = ((2023 - 1980) << 9) | (11 << 5) | 14;
  // Seconds are stored in steps of two: 45056 + 416 + 10 = 45482. The date above is 22016 + 352 +
  // 14 = 22382.
  const uint16_t time = (22 << 11) | (13 << 5) | (20 / 2);
  auto raw = central_directory(read(zip));
  EXPECT_EQ(raw.size(), entries.size());
  for (const auto& [name, entry] : raw) {
    EXPECT_EQ(entry.date, date) << name;
    EXPECT_EQ(entry.time, time) << name;
    EXPECT_EQ(entry.method, 8) << name;           // Deflate
    EXPECT_EQ(entry.flags & 0x0800, 0x0800) << name;  // UTF-8 names
    // The upper half holds the Unix mode, here a regular file with 0644.
    EXPECT_EQ(entry.external >> 16, 0100644u) << name;
  }
}

}  // namespace
}  // namespace ksearch_test
