/*
 * Calls filesystem_write through the fixture's dispatcher and compares the whole answer text, then
 * the disk. Each test gets the fixture's workspace anew, with its links leading in, out and
 * nowhere, while the cases of one table share that workspace and run in order. A wrongly accepted
 * write can therefore show up in a later case or in the checks after the loop. Expected paths are
 * built from root(), which is canonical, because the tool answers with resolved paths.
 */
#include "skills/builtins/filesystem_write.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fsshell_fixture.h"

namespace {

using fsshell_test::WorkspaceTest;
using namespace skills::builtins;
using tools_test::read_file;
namespace fs = std::filesystem;

// The answer when a parent folder is absent: neither write nor mkdir makes the folders in between.
constexpr const char* kMissingFile = "No such file or directory (os error 2)";

using WriteTest = WorkspaceTest;

// A null overwrite leaves the key out altogether. Both values are json rather than string and
// bool, so that a case can pass a wrong type, such as 42 as content or "true" as overwrite.
json write_args(const std::string& path, json content, json overwrite = nullptr) {
  json arguments{{"action", "write"}, {"path", path}, {"content", std::move(content)}};
  if (!overwrite.is_null()) arguments["overwrite"] = std::move(overwrite);
  return arguments;
}

TEST_F(WriteTest, WritesNewFilesAndVerifiesThem) {
  struct Case {
    json arguments;
    std::string file;     // relative to the root
    std::string content;  // what the file holds afterwards
  };
  // No case sets overwrite, so each path must be new. Blanks around a path and a slash at its end
  // are dropped, content that is absent or not a string gives an empty file, and exactly
  // kMaxWriteBytes still passes.
  const std::vector<Case> cases = {
      {write_args("notes.md", "# Title\n中文"), "notes.md", "# Title\n中文"},
      {write_args(" sub/c.txt ", "c"), "sub/c.txt", "c"},
      {write_args("sub/d.txt/", "d"), "sub/d.txt", "d"},
      {json{{"action", "write"}, {"path", "no_content.txt"}}, "no_content.txt", ""},
      {write_args("number.txt", 42), "number.txt", ""},
      {write_args("at_limit.txt", std::string(kMaxWriteBytes, 'x')), "at_limit.txt", std::string(kMaxWriteBytes, 'x')},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because the dump of the at-limit case holds its whole content.
    SCOPED_TRACE(c.arguments.dump().substr(0, 80));
    auto result = call("filesystem_write", c.arguments);
    ASSERT_TRUE(result.ok()) << result.error();
    // The count is in bytes, not characters: "# Title\n中文" is 8 + 2 * 3 = 14.
    EXPECT_EQ(result.value(), "Wrote and verified file: " + (root() / c.file).string() +
                                  "\nBytes: " + std::to_string(c.content.size()));
    EXPECT_EQ(read_file(root() / c.file), c.content);
  }

  // The last argument is is_zh, not overwrite.
  auto zh = call("filesystem_write", write_args("zh.txt", "z"), true);
  ASSERT_TRUE(zh.ok()) << zh.error();
  EXPECT_EQ(zh.value(), "已写入并验证文件：" + (root() / "zh.txt").string() + "\n字节数：1");
}

TEST_F(WriteTest, RefusesWhatItMustNotWrite) {
  const std::string too_large(kMaxWriteBytes + 1, 'x');
  const std::string relative_only =
      "File capabilities can only write relative paths inside the current workspace. Authorized workspace: " +
      root().string();
  struct Case {
    json arguments;
    std::string error;
  };
  // Several rows fix the order of the checks. Oversized content for the existing a.txt gets the
  // size error, so size comes before existence; link_out without overwrite gets the link error, so
  // containment does too. An append below the absent "nope" fails on the path, while "x.txt" gets
  // as far as the action check. Only a boolean true counts as overwrite, and action names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {write_args("new.txt", too_large), "Content is too large to write. Maximum: 200 KB."},
      {write_args("a.txt", too_large), "Content is too large to write. Maximum: 200 KB."},
      {write_args("a.txt", "x"), "Target file already exists. Set overwrite=true to replace it."},
      {write_args("a.txt", "x", "true"), "Target file already exists. Set overwrite=true to replace it."},
      {write_args("a.txt", "x", 1), "Target file already exists. Set overwrite=true to replace it."},
      {write_args("link_out", "x"), link_out_text("link_out")},
      {write_args("link_out", "x", true), link_out_text("link_out")},
      {write_args("dangling", "x", true), link_out_text("dangling")},
      {write_args("dir_out/f.txt", "x", true), link_out_text("dir_out")},
      {write_args("link_in", "x"), "Target file already exists. Set overwrite=true to replace it."},
      {write_args("../outside.txt", "x", true), outside_text()},
      {write_args(".", "x", true), outside_text()},
      {write_args("sub", "x", true), "Target path is a directory and cannot be written as a file."},
      {write_args("sub/..", "x"), "Target path is invalid."},
      {write_args("deep/er/x.txt", "x"), kMissingFile},
      {write_args("/tmp/x.txt", "x"), relative_only},
      {write_args(" ", "x"), "Missing argument: path"},
      {json{{"action", "append"}, {"path", "nope/x.txt"}}, kMissingFile},
      {json{{"action", "append"}, {"path", "x.txt"}}, "filesystem_write only supports write or mkdir."},
      {json{{"action", "Write"}, {"path", "x.txt"}}, "filesystem_write only supports write or mkdir."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump().substr(0, 80));
    auto result = call("filesystem_write", c.arguments);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), c.error);
  }
  // Nothing was changed or created by the refusals.
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha\n");
  // The next three checks look at what link_out, dangling and dir_out point to, where a write that
  // followed the link would land.
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));
  EXPECT_EQ(read_file(dir.path() / "wsplus" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(root() / "deep"));
  EXPECT_FALSE(fs::exists(root() / "new.txt"));
}

TEST_F(WriteTest, OverwriteReplacesTheWholeFileThroughALinkOnlyWhileItStaysInside) {
  ::chmod((root() / "a.txt").c_str(), 0600);
  auto replaced = call("filesystem_write", write_args("a.txt", "b", true));
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  // The new content is shorter than the old, so a write that did not truncate would leave
  // "blpha\n".
  EXPECT_EQ(read_file(root() / "a.txt"), "b");
  struct stat info {};
  ASSERT_EQ(::stat((root() / "a.txt").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file is replaced in place, its mode kept";

  // A link to a file inside is written through and stays a link; a link to
  // a missing name inside makes that file.
  auto through_link = call("filesystem_write", write_args("link_in", "via link", true));
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  EXPECT_EQ(read_file(root() / "a.txt"), "via link");
  EXPECT_TRUE(fs::is_symlink(root() / "link_in"));
  // The target is relative to the link's own folder; sub exists already, later.txt does not.
  fs::create_symlink("sub/later.txt", root() / "link_later");
  auto made = call("filesystem_write", write_args("link_later", "later", true));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(read_file(root() / "sub" / "later.txt"), "later");
  // Never a folder through a link, nor outside.
  fs::create_symlink("sub", root() / "link_sub");
  auto folder = call("filesystem_write", write_args("link_sub", "x", true));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Target path is a directory and cannot be written as a file.");
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "secret");
}

TEST_F(WriteTest, ANamedPipeFailsInsteadOfWaitingForAReader) {
  // Opening a pipe for writing normally blocks until a reader opens it. A non-blocking open
  // without a reader fails at once with ENXIO, which is error 6. Overwrite is set so that the
  // refusal of existing targets does not answer first.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  auto result = call("filesystem_write", write_args("pipe", "x", true));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such device or address (os error 6)");
}

TEST_F(WriteTest, MakesOneFolderAtATime) {
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  };
  const std::string base = root().string();
  // Order matters: the first "new_dir" creates the folder that the second finds. A link as the
  // last name is reported as given ("link_sub"), but one further up is resolved, so
  // "link_sub/made" is answered as sub/made.
  const std::vector<Case> cases = {
      {"new_dir", true, "Created directory: " + base + "/new_dir"},
      {"new_dir", true, "Directory already exists: " + base + "/new_dir"},
      {"sub/", true, "Directory already exists: " + base + "/sub"},
      {"a.txt", false, "Target path already exists but is not a directory."},
      {"two/levels", false, kMissingFile},
      {"dangling", false, link_out_text("dangling")},
      {"link_in", false, "Target path already exists but is not a directory."},
      {"link_sub", true, "Directory already exists: " + base + "/link_sub"},
      {"link_sub/made", true, "Created directory: " + base + "/sub/made"},
      {"dir_out/x", false, link_out_text("dir_out")},
  };
  // The table holds only text, so the link need only exist before the loop calls the tool.
  fs::create_symlink("sub", root() / "link_sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = call("filesystem_write", json{{"action", "mkdir"}, {"path", c.path}});
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    EXPECT_EQ(c.ok ? result.value() : result.error(), c.text);
  }
  EXPECT_TRUE(fs::is_directory(root() / "new_dir"));
  EXPECT_FALSE(fs::exists(root() / "two"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "wsplus" / "x"));

  auto zh = call("filesystem_write", json{{"action", "mkdir"}, {"path", "a.txt"}}, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "目标路径已存在但不是目录");
}

TEST_F(WriteTest, AWorkspaceWhoseNameIsNotUtf8IsWrittenByItsRealBytes) {
  // The byte 0xfe never occurs in valid UTF-8, so this name cannot go into an answer unchanged.
  const std::string raw_name = "ws\xfe";
  fs::create_directory(dir.path() / raw_name);
  const std::string folder = (dir.path() / raw_name).string();
  // Answers show U+FFFD in place of the bad byte, so this text is for comparing only; the disk is
  // reached through raw_name.
  const std::string shown = fs::canonical(dir.path()).string() + "/ws\uFFFD";

  auto written = call("filesystem_write", write_args("n.txt", "n"), false, folder);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value(), "Wrote and verified file: " + shown + "/n.txt\nBytes: 1");
  EXPECT_EQ(read_file(dir.path() / raw_name / "n.txt"), "n");

  // Reading back through the tool shows that both tools open the folder by its raw bytes and
  // display it alike.
  auto read = call("filesystem_read", json{{"action", "read"}, {"path", "n.txt"}}, false, folder);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "File: " + shown + "/n.txt\nSize: 1 bytes\n\nn");
}

}  // namespace
