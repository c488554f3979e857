#include "skills/builtins/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skills/builtins/filesystem_write.h"
#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace skills::builtins;
using tools_test::Scratch;

constexpr const char* kMissingFile = "No such file or directory (os error 2)";

// A workspace "ws" with a file, a folder and links, beside a file and a
// folder that lie outside it (one whose name starts like the workspace's).
class Workspace : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("ws/a.txt", "a");
    dir.write("ws/sub/b.txt", "b");
    dir.write("outside.txt", "secret");
    dir.write("wsplus/f.txt", "f");
    fs::create_symlink("../outside.txt", root() / "link_out");
    fs::create_symlink("a.txt", root() / "link_in");
    fs::create_symlink("../wsplus", root() / "dir_out");
    fs::create_symlink("../nowhere.txt", root() / "dangling");
    fs::create_symlink("ws", dir.path() / "ws_link");
  }

  fs::path root() const { return fs::canonical(dir.path() / "ws"); }
  WorkspaceRoot opened() const {
    auto root = open_workspace_root(dir.path() / "ws", false);
    EXPECT_TRUE(root.ok()) << root.error();
    return root.take_value();
  }
  std::string outside_text() const {
    return "Path is outside the authorized workspace. Authorized workspace: " + root().string();
  }
  /// The refusal of a path through `link`, a link below the root that leads out.
  std::string link_out_text(const std::string& link) const {
    return outside_text() + "\nThe symbolic link " + (root() / link).string() +
           " leads outside the authorized workspace.";
  }

  Scratch dir;
};

TEST_F(Workspace, RootMustBeAnExistingFolder) {
  struct Case {
    std::optional<std::string> folder;
    std::string error;  // empty: accepted as the canonical workspace
  };
  const std::vector<Case> cases = {
      {std::nullopt, "This session does not have a workspace directory yet. Choose a workspace directory at the "
                     "top of the conversation before using file, directory, or command capabilities."},
      {" \u3000", "This session does not have a workspace directory yet. Choose a workspace directory at the top "
                  "of the conversation before using file, directory, or command capabilities."},
      {(dir.path() / "gone").string(), "The current session workspace directory does not exist. Please choose it again."},
      {(dir.path() / "outside.txt").string(), "The current session workspace path is not a directory. Please choose it again."},
      {(dir.path() / "ws/sub/..").string(), ""},
      {(dir.path() / "ws//").string(), ""},
      // Stored canonical when chosen, so a link on the path appeared since:
      // it is named, never followed.
      {" " + (dir.path() / "ws_link").string() + " ",
       "The current session workspace cannot be used: " + (dir.path() / "ws_link").string() +
           " on its path has become a symbolic link since the workspace was chosen, so it may now lead elsewhere. "
           "Please choose the workspace again."},
      {(dir.path() / "ws_link/sub").string(),
       "The current session workspace cannot be used: " + (dir.path() / "ws_link").string() +
           " on its path has become a symbolic link since the workspace was chosen, so it may now lead elsewhere. "
           "Please choose the workspace again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)"));
    auto resolved = resolve_workspace_root(c.folder, false);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_EQ(resolved.value(), root());
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
  auto zh = resolve_workspace_root(std::nullopt, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "当前会话还没有设置工作目录。请在对话顶部选择工作目录后再使用文件、目录或命令能力。");
  auto zh_linked = resolve_workspace_root((dir.path() / "ws_link").string(), true);
  ASSERT_FALSE(zh_linked.ok());
  EXPECT_EQ(zh_linked.error(), "当前会话的工作目录已不可用：其路径上的 " + (dir.path() / "ws_link").string() +
                                   " 在选择工作目录之后变成了符号链接，可能被改指到别处。请重新选择工作目录。");
}

TEST_F(Workspace, ExistingPathsStayInside) {
  struct Case {
    std::string path;
    std::string resolved;  // relative to the root; empty with an error
    std::string error;
  };
  const std::string relative_only =
      "File capabilities can only use relative paths inside the current workspace. Authorized workspace: " +
      root().string();
  const WorkspaceRoot workspace = opened();
  const std::vector<Case> cases = {
      {"a.txt", "a.txt", ""},
      {" sub/b.txt ", "sub/b.txt", ""},
      {"", ".", ""},
      {"sub/../a.txt", "a.txt", ""},
      {"sub/", "sub", ""},
      {"/etc/hostname", "", relative_only},
      {"../outside.txt", "", outside_text()},
      {"../wsplus/f.txt", "", outside_text()},
      {"../missing.txt", "", kMissingFile},  // a climb out names nothing: missing, as anywhere
      {"missing.txt", "", kMissingFile},
      {"a.txt/", "", "Not a directory (os error 20)"},
      // A link is followed while it stays inside, and the real path is the
      // answer; one that leads out is refused naming it, also when what it
      // names is missing or lies further on.
      {"link_in", "a.txt", ""},
      {"link_out", "", link_out_text("link_out")},
      {"dangling", "", link_out_text("dangling")},
      {"dir_out/f.txt", "", link_out_text("dir_out")},
      {"dir_out/missing.txt", "", link_out_text("dir_out")},
      // Out and straight back in by the workspace's own name is inside.
      {"sub/../../ws/a.txt", "a.txt", ""},
      {"../ws/sub/b.txt", "sub/b.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_existing_path(c.path, workspace, false);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_EQ(resolved.value(), fs::canonical(root() / c.resolved));
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

TEST_F(Workspace, WriteTargetsNeedAnExistingParentInside) {
  struct Case {
    std::string path;
    std::string target;  // relative to the root; empty with an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"new.txt", "new.txt", ""},
      {" sub/new.txt ", "sub/new.txt", ""},
      {"sub//./new.txt", "sub/new.txt", ""},
      {"new.txt/", "new.txt", ""},  // a trailing "/" still names the file
      {"link_out", "link_out", ""},   // the final name is left to the write check
      {"sub/./../sub/new.txt", "sub/new.txt", ""},
      {"sub/../new.txt", "new.txt", ""},
      {"", "", "Path cannot be empty."},
      {" \u3000", "", "Path cannot be empty."},
      {"/tmp/x.txt", "",
       "File capabilities can only write relative paths inside the current workspace. Authorized workspace: " +
           root().string()},
      {"sub/..", "", "Target path is invalid."},
      {".", "", outside_text()},  // the root itself, whose parent is outside
      {"../x.txt", "", outside_text()},
      {"dir_out/x.txt", "", link_out_text("dir_out")},
      {"link_in/x.txt", "", "Not a directory (os error 20)"},  // link_in is a file
      {"../ws/sub/new.txt", "sub/new.txt", ""},
      {"missing/deeper/x.txt", "", kMissingFile},
      {"a.txt/x.txt", "", "Not a directory (os error 20)"},
  };
  const WorkspaceRoot workspace = opened();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = resolve_write_target(c.path, workspace, false);
    if (c.error.empty()) {
      ASSERT_TRUE(target.ok()) << target.error();
      EXPECT_EQ(target->path, root() / c.target);
    } else {
      ASSERT_FALSE(target.ok());
      EXPECT_EQ(target.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(root() / "missing")) << "no folder is created";

  const WorkspaceRoot top{"/", process::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  auto at_top = resolve_write_target(".", top, false);
  ASSERT_FALSE(at_top.ok());
  EXPECT_EQ(at_top.error(), "Target path is missing a parent directory.");
}

TEST_F(Workspace, WriteCheckRefusesExistingFoldersLinksAndUnrequestedOverwrites) {
  struct Case {
    std::string name;
    json arguments;
    std::string error;  // empty: may be written
  };
  const json overwrite = {{"overwrite", true}};
  const std::vector<Case> cases = {
      {"new.txt", json::object(), ""},
      {"a.txt", json::object(), "Target file already exists. Set overwrite=true to replace it."},
      {"a.txt", json{{"overwrite", "true"}}, "Target file already exists. Set overwrite=true to replace it."},
      {"a.txt", overwrite, ""},
      // A link inside is what it names; one leading out is refused, even
      // with "overwrite", also when what it names does not exist yet.
      {"link_in", overwrite, ""},
      {"link_in", json::object(), "Target file already exists. Set overwrite=true to replace it."},
      {"link_out", json::object(), link_out_text("link_out")},
      {"link_out", overwrite, link_out_text("link_out")},
      {"dangling", overwrite, link_out_text("dangling")},
      {"sub", overwrite, "Target path is a directory and cannot be written as a file."},
  };
  const WorkspaceRoot workspace = opened();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments.dump());
    auto target = resolve_write_target(c.name, workspace, false);
    ASSERT_TRUE(target.ok()) << target.error();
    auto allowed = check_write_target(target.value(), c.arguments, workspace, false);
    if (c.error.empty()) {
      EXPECT_TRUE(allowed.ok()) << allowed.error();
    } else {
      ASSERT_FALSE(allowed.ok());
      EXPECT_EQ(allowed.error(), c.error);
    }
  }
}

// What is at the target can change after the check: the open for writing is
// the guard that counts, and the folder it writes in is the one resolved.
TEST_F(Workspace, OpeningForWriteTakesNoLinkPlantedAfterTheCheck) {
  const WorkspaceRoot workspace = opened();
  const json overwrite = {{"overwrite", true}};
  for (const char* planted : {"../outside.txt", "../nowhere.txt"}) {
    SCOPED_TRACE(planted);
    auto target = resolve_write_target("late.txt", workspace, false);
    ASSERT_TRUE(target.ok()) << target.error();
    ASSERT_TRUE(check_write_target(*target, overwrite, workspace, false).ok());
    fs::create_symlink(planted, root() / "late.txt");
    for (bool replace : {false, true}) {
      auto fd = open_write_target(*target, replace, workspace, false);
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error(), link_out_text("late.txt"));
    }
    fs::remove(root() / "late.txt");
  }
  EXPECT_EQ(tools_test::read_file(dir.path() / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));

  // A link inside planted meanwhile is followed like one found at the check:
  // kept without "overwrite", written through with it, and what it names is
  // created when missing.
  for (const char* planted : {"a.txt", "sub/new_through_link.txt"}) {
    SCOPED_TRACE(planted);
    auto target = resolve_write_target("late.txt", workspace, false);
    ASSERT_TRUE(target.ok()) << target.error();
    fs::create_symlink(planted, root() / "late.txt");
    auto kept = open_write_target(*target, false, workspace, false);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), "Target file already exists. Set overwrite=true to replace it.");
    auto fd = open_write_target(*target, true, workspace, false);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_TRUE(write_all(fd->get(), "through").ok());
    EXPECT_EQ(tools_test::read_file(root() / planted), "through");
    EXPECT_TRUE(fs::is_symlink(root() / "late.txt"));
    fs::remove(root() / "late.txt");
  }
  dir.write("ws/a.txt", "a");

  // The folder swapped for a link after it was resolved: the write still
  // lands in the folder that was resolved, wherever it went in the workspace.
  auto in_sub = resolve_write_target("sub/x.txt", workspace, false);
  ASSERT_TRUE(in_sub.ok()) << in_sub.error();
  fs::rename(root() / "sub", root() / "sub_moved");
  fs::create_symlink("../wsplus", root() / "sub");
  auto fd = open_write_target(*in_sub, false, workspace, false);
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_TRUE(fs::is_regular_file(root() / "sub_moved" / "x.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "wsplus" / "x.txt"));

  // Something that appeared meanwhile is kept without "overwrite", emptied
  // with it; a folder stays a folder.
  auto appeared = resolve_write_target("a.txt", workspace, false);
  ASSERT_TRUE(appeared.ok());
  auto kept = open_write_target(*appeared, false, workspace, false);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "Target file already exists. Set overwrite=true to replace it.");
  EXPECT_EQ(tools_test::read_file(root() / "a.txt"), "a");
  ASSERT_TRUE(open_write_target(*appeared, true, workspace, false).ok());
  EXPECT_EQ(tools_test::read_file(root() / "a.txt"), "");
  auto folder = resolve_write_target("sub_moved", workspace, false);
  ASSERT_TRUE(folder.ok());
  auto into_folder = open_write_target(*folder, true, workspace, false);
  ASSERT_FALSE(into_folder.ok());
  EXPECT_EQ(into_folder.error(), "Target path is a directory and cannot be written as a file.");
}

TEST_F(Workspace, OutputFoldersAreCreatedInsideOrRefused) {
  struct Case {
    std::string dir;
    std::string resolved;  // relative to the root; empty with an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sub", "sub", ""},
      {".", ".", ""},
      {"previews", "previews", ""},
      {"sub/slides", "sub/slides", ""},
      {"/tmp/out", "",
       "Output directory must be a relative path inside the current workspace. Authorized workspace: " +
           root().string()},
      {"a.txt", "", "outputDir already exists but is not a directory."},
      {"../out", "", outside_text()},
      {"sub_link/made", "sub/made", ""},
      {"dir_out", "", link_out_text("dir_out")},
      {"dir_out/new", "", link_out_text("dir_out")},
      {"dangling", "", link_out_text("dangling")},
      {"missing/deeper", "", kMissingFile},
  };
  fs::create_symlink("sub", root() / "sub_link");
  const WorkspaceRoot workspace = opened();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto resolved = resolve_output_dir(c.dir, workspace, false);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_EQ(resolved->path, fs::canonical(root() / c.resolved));
      EXPECT_TRUE(fs::is_directory(resolved->path));
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "wsplus/new"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));
}

TEST(WorkspaceContainment, ComparesWholeComponents) {
  EXPECT_TRUE(is_inside_workspace("/w/a", "/w/a"));
  EXPECT_TRUE(is_inside_workspace("/w/a/b/c", "/w/a"));
  EXPECT_FALSE(is_inside_workspace("/w/ab", "/w/a"));
  EXPECT_FALSE(is_inside_workspace("/w", "/w/a"));
  EXPECT_TRUE(is_inside_workspace("/anything", "/"));
}

}  // namespace
