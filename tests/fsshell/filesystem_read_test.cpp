/*
 * Tests the filesystem_read tool by calling it through the workspace fixture and comparing its
 * answers and error texts, in English and in places in Chinese. The tests go from the checks on
 * arguments and paths, through reading and listing, to stat, adding files where needed to the
 * fixture's small tree of a text file, a folder and links. Expected paths are built from root(),
 * because answers show absolute paths.
 */
#include "skills/builtins/filesystem_read.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fsshell_fixture.h"

namespace {

using fsshell_test::WorkspaceTest;
using namespace skills::builtins;
namespace fs = std::filesystem;

constexpr const char* kMissingFile = "No such file or directory (os error 2)";

using ReadTest = WorkspaceTest;

TEST_F(ReadTest, PathsAreCheckedBeforeTheAction) {
  struct Case {
    json arguments;
    std::string error;
  };
  const std::string relative_only =
      "File capabilities can only use relative paths inside the current workspace. Authorized workspace: " +
      root().string();
  // Where a case has two faults, the error shows which check comes first. delete on nope.txt
  // reports the missing file and on a.txt the unsupported action, so the path is settled before
  // the action is judged. Likewise ../nowhere.txt gets the missing-file error, not the outside
  // one. The wide space U+3000 counts as blank, and Read fails because actions are matched by
  // exact case.
  const std::vector<Case> cases = {
      {json{{"action", "read"}}, "Missing argument: path"},
      {json{{"action", "read"}, {"path", 5}}, "Missing argument: path"},
      {json{{"path", "a.txt"}}, "Missing argument: action"},
      {json{{"action", "\u3000"}, {"path", "a.txt"}}, "Missing argument: action"},
      {json{{"action", "delete"}, {"path", "nope.txt"}}, kMissingFile},
      {json{{"action", "delete"}, {"path", "/etc"}}, relative_only},
      {json{{"action", "delete"}, {"path", "a.txt"}}, "filesystem_read only supports list, read, or stat."},
      {json{{"action", "Read"}, {"path", "a.txt"}}, "filesystem_read only supports list, read, or stat."},
      {json{{"action", "read"}, {"path", "../outside.txt"}}, outside_text()},
      {json{{"action", "read"}, {"path", "../nowhere.txt"}}, kMissingFile},
      {json{{"action", "stat"}, {"path", "sub/../../wsplus"}}, outside_text()},
      // A link that leads out is refused naming it, wherever it leads: a
      // file, nowhere, or a folder on the way.
      {json{{"action", "read"}, {"path", "link_out"}}, link_out_text("link_out")},
      {json{{"action", "list"}, {"path", "dir_out"}}, link_out_text("dir_out")},
      {json{{"action", "read"}, {"path", "dangling"}}, link_out_text("dangling")},
      {json{{"action", "stat"}, {"path", "dir_out/f.txt"}}, link_out_text("dir_out")},
      // One that stays inside is a path like any other.
      {json{{"action", "delete"}, {"path", "link_in"}}, "filesystem_read only supports list, read, or stat."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto result = call("filesystem_read", c.arguments);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), c.error);
  }

  // With an empty workspace the absolute path is not even judged: the missing workspace is
  // reported first.
  auto missing_workspace = call("filesystem_read", json{{"action", "read"}, {"path", "/etc/passwd"}}, false, "");
  ASSERT_FALSE(missing_workspace.ok());
  EXPECT_TRUE(missing_workspace.error().starts_with("This session does not have a workspace directory yet."));
}

TEST_F(ReadTest, ReadsUtf8FilesUpToTheLimit) {
  // The limit is 204800 bytes (200 times 1024) and is inclusive: this file is read in full, and
  // one more byte is refused.
  const std::string at_limit(kMaxReadBytes, 'x');
  dir.write("ws/at_limit.txt", at_limit);
  dir.write("ws/over_limit.txt", at_limit + "x");
  dir.write("ws/empty.txt", "");
  // The byte 0xff occurs nowhere in valid UTF-8.
  dir.write("ws/binary.bin", "\xff");
  dir.write("ws/cut.txt", "ok \xe4\xbd");  // a character cut short at the end
  // Two characters of three bytes each and a newline give the 7 bytes expected below.
  dir.write("ws/han.txt", "中文\n");

  struct Case {
    std::string path;
    std::string expected;  // the whole answer, or the error text
    bool ok;
  };
  const std::string file = "File: " + root().string() + "/";
  // The spaces around han.txt are trimmed before the lookup, and sub/../a.txt and link_in are both
  // answered with the real path of a.txt.
  const std::vector<Case> cases = {
      {"at_limit.txt", file + "at_limit.txt\nSize: 204800 bytes\n\n" + at_limit, true},
      {"over_limit.txt", "File exceeds the read limit. Maximum: 200 KB.", false},
      {"empty.txt", file + "empty.txt\nSize: 0 bytes\n\n", true},
      {"binary.bin", "Only UTF-8 text files are supported.", false},
      {"cut.txt", "Only UTF-8 text files are supported.", false},
      {" han.txt ", file + "han.txt\nSize: 7 bytes\n\n中文\n", true},
      {"sub/../a.txt", file + "a.txt\nSize: 6 bytes\n\nalpha\n", true},
      {"link_in", file + "a.txt\nSize: 6 bytes\n\nalpha\n", true},  // the real path is shown
      {"sub", "Target path is not a file.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = call("filesystem_read", json{{"action", "read"}, {"path", c.path}});
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    EXPECT_EQ(c.ok ? result.value() : result.error(), c.expected);
  }

  auto zh = call("filesystem_read", json{{"action", "read"}, {"path", "over_limit.txt"}}, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "文件超过读取限制，最大 200 KB");
}

TEST_F(ReadTest, ListsEntriesSortedByBytesWithoutFollowingLinks) {
  // Upper-case B (0x42) sorts before a (0x61) by bytes, where a sort that ignores case would put
  // a.txt first.
  dir.write("ws/B.md", "12345");
  fs::create_directory(root() / "zdir");
  // Linux allows a file name that is not valid UTF-8; the listing shows its bad byte as U+FFFD.
  dir.write(std::string("ws/n\xff") + "me", "");

  auto listing = call("filesystem_read", json{{"action", "list"}, {"path", "."}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  // Links are listed as other with no size, even link_in, whose target is a plain file. Folders
  // get no size either, and no newline follows the last entry.
  EXPECT_EQ(listing.value(), "Directory: " + root().string() + "\n" +
                                 "- [file] B.md · 5 bytes\n"
                                 "- [file] a.txt · 6 bytes\n"
                                 "- [other] dangling\n"
                                 "- [other] dir_out\n"
                                 "- [other] link_in\n"
                                 "- [other] link_out\n"
                                 "- [file] n\uFFFDme · 0 bytes\n"
                                 "- [dir] sub\n"
                                 "- [dir] zdir");

  fs::create_directory(root() / "empty");
  auto empty = call("filesystem_read", json{{"action", "list"}, {"path", "empty"}}, true);
  ASSERT_TRUE(empty.ok()) << empty.error();
  // With no entries, the newline after the heading remains.
  EXPECT_EQ(empty.value(), "目录: " + root().string() + "/empty\n");

  auto file = call("filesystem_read", json{{"action", "list"}, {"path", "a.txt"}});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Target path is not a directory.");
}

TEST_F(ReadTest, ListingStopsAtTwoHundredEntriesAndCountsTheRest) {
  // 201 files are one more than the listing shows, the smallest number that is cut.
  for (int i = 0; i < 201; ++i) {
    char name[32];
    // Padding to three digits makes byte order the same as number order, so f200 is the one left
    // out.
    std::snprintf(name, sizeof name, "many/f%03d", i);
    dir.write(std::string("ws/") + name, "");
  }
  auto listing = call("filesystem_read", json{{"action", "list"}, {"path", "many"}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(listing.value());
  while (std::getline(in, line)) lines.push_back(line);
  // One heading, 200 entries and the closing note make 202 lines. As the heading is lines[0], the
  // 200th entry, f199, is lines[200].
  ASSERT_EQ(lines.size(), 1 + 200 + 1);
  EXPECT_EQ(lines[200], "- [file] f199 · 0 bytes");
  EXPECT_EQ(lines.back(), "...truncated, directory has 201 items total");
}

TEST_F(ReadTest, StatReportsTheTypeAndTheWriteBits) {
  dir.write("ws/locked.txt", "abc");
  ::chmod((root() / "locked.txt").c_str(), 0444);

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string base = root().string();
  // A folder's size depends on the file system, so the expected value is taken from stat at run
  // time.
  struct stat folder {};
  ASSERT_EQ(::stat((root() / "sub").c_str(), &folder), 0);
  // The slash after sub/ does not appear in the answer, and locked.txt, with mode 0444, has no
  // write bit for anyone.
  const std::vector<Case> cases = {
      {"a.txt", "Path: " + base + "/a.txt\nType: File\nSize: 6 bytes\nRead-only: false"},
      {"sub/", "Path: " + base + "/sub\nType: Directory\nSize: " + std::to_string(folder.st_size) +
                   " bytes\nRead-only: false"},
      {"locked.txt", "Path: " + base + "/locked.txt\nType: File\nSize: 3 bytes\nRead-only: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = call("filesystem_read", json{{"action", "stat"}, {"path", c.path}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), c.expected);
  }

  auto zh = call("filesystem_read", json{{"action", "stat"}, {"path", "locked.txt"}}, true);
  ASSERT_TRUE(zh.ok()) << zh.error();
  // The words bytes and true stay in English in the Chinese answer.
  EXPECT_EQ(zh.value(), "路径: " + base + "/locked.txt\n类型: 文件\n大小: 3 bytes\n只读: true");
}

}  // namespace
