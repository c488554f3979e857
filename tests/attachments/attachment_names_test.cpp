// File-name rules of stored attachments: the sanitiser, the first free name
// in a folder and the media type by extension.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/ids.h"
#include "sessions/attachment_names.h"

namespace {

namespace fs = std::filesystem;
using attachments::guess_mime_type;
using attachments::sanitize_file_name;
using attachments::unique_file_path;

// Only the last path component survives, so "../../secret.txt" gives "secret.txt". Each forbidden
// character becomes one underscore, and a backslash counts as such a character, not as a
// separator. Outer blanks go before outer dots and are not trimmed again: " . name . " becomes ".
// name ." and then " name ". One invalid UTF-8 byte rejects the whole name.
TEST(SanitizeFileName, KeepsOneSafeNameOrTheFallback) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"  report.final.pdf \t", "report.final.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"x\"*<>|\\y.md", "x______y.md"},
      {"dir/name.txt", "name.txt"},
      {"/etc/passwd", "passwd"},
      {"../../secret.txt", "secret.txt"},
      {"folder/", "folder"},
      {"..", "fallback"},
      {".", "fallback"},
      {"...", "fallback"},
      {"a/..", "fallback"},
      {"/", "fallback"},
      {"", "fallback"},
      {" \u3000 ", "fallback"},
      {"dir/ \t ", "dir"},
      {"..hidden..", "hidden"},
      {" . name . ", " name "},
      {"tab\there.txt", "tab\there.txt"},
      {"报告 2024.docx", "报告 2024.docx"},
      {"bad\xff.txt", "fallback"},
      // Characters that make a name read as another are not written.
      {"\u202Egnp.exe", "_gnp.exe"},
      {"invoice\u200B.pdf\u2066.exe", "invoice_.pdf_.exe"},
      {"\uFEFFa\u200Db\u061C\u2069", "_a_b__"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name, "fallback"), c.expected) << c.name;
}

// The fallback is cleaned as well, so "a:b" comes back as "a_b". If cleaning leaves nothing, as
// with "...", it is returned as given, so a caller has to pass a usable one.
TEST(SanitizeFileName, AnUnusableFallbackIsReturnedUnchanged) {
  EXPECT_EQ(sanitize_file_name("..", "..."), "...");
  EXPECT_EQ(sanitize_file_name("", "a:b"), "a_b");
}

class UniqueFilePath : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, and the random part of the folder name keeps
  // runs apart. The member dir is already set when this body runs.
  UniqueFilePath() { fs::create_directories(dir); }
  ~UniqueFilePath() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // check.
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }

  fs::path dir = fs::temp_directory_path() / ("veltrin-names-" + ids::new_uuid());
};

TEST_F(UniqueFilePath, NumbersTheStemUntilANameIsFree) {
  EXPECT_EQ(unique_file_path(dir, "photo.png"), dir / "photo.png");
  touch("photo.png");
  touch("photo (1).png");
  // Both the plain name and number 1 are taken, so the count moves on to 2.
  EXPECT_EQ(unique_file_path(dir, "photo.png"), dir / "photo (2).png");

  touch("README");
  EXPECT_EQ(unique_file_path(dir, "README"), dir / "README (1)");
  touch(".env");
  // A leading dot starts a stem, not an extension, so the number goes at the end. In "a.tar.gz"
  // below just the last dot splits the name, which puts the number before ".gz".
  EXPECT_EQ(unique_file_path(dir, ".env"), dir / ".env (1)");
  touch("a.tar.gz");
  EXPECT_EQ(unique_file_path(dir, "a.tar.gz"), dir / "a.tar (1).gz");
}

TEST_F(UniqueFilePath, ADanglingLinkIsATakenName) {
  // Copying onto a dangling link would write wherever it points.
  ASSERT_EQ(::symlink((dir / "elsewhere" / "target").c_str(), (dir / "note.txt").c_str()), 0);
  // fs::exists follows links and would call this name free, so the link itself has to be looked
  // at.
  EXPECT_EQ(unique_file_path(dir, "note.txt"), dir / "note (1).txt");
}

// An empty answer means that no type is known. Just the last extension counts, so "archive.tar.gz"
// is looked up as gz, and ".md" is a name without an extension.
TEST(GuessMimeType, ByLowerCasedExtension) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"NOTES.MD", "text/markdown"},
      {"a.txt", "text/plain"},
      {"server.log", "text/plain"},
      {"t.csv", "text/csv"},
      {"d.Json", "application/json"},
      {"f.xml", "application/xml"},
      {"p.htm", "text/html"},
      {"p.HTML", "text/html"},
      {"c.yml", "application/yaml"},
      {"c.yaml", "application/yaml"},
      {"i.png", "image/png"},
      {"i.JPG", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},
      {"r.pdf", "application/pdf"},
      {"z.zip", "application/zip"},
      {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"s.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"archive.tar.gz", ""},
      {"Makefile", ""},
      {".md", ""},
      {"slides.pptx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_mime_type(c.name), c.expected) << c.name;
}

}  // namespace
