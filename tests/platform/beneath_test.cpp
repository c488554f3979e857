// Opening below a folder: the same answers from the kernel's one-step open
// and from the name-by-name walk used where that is missing, for plain
// paths, every kind of link, climbs above the folder, and a process that
// swaps a folder for a link meanwhile.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/link_swapper.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

std::string read_all(int fd) {
  std::string bytes;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

bool same_file(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat expected {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &expected) == 0 && opened.st_dev == expected.st_dev &&
         opened.st_ino == expected.st_ino;
}

// A folder "root" with files, folders and links of every kind, beside
// things that lie outside it. The parameter: whether the kernel's openat2
// may be used (false: the walk).
class Beneath : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath::use_openat2_for_testing(GetParam());
    dir.write("root/a.txt", "a");
    dir.write("root/sub/b.txt", "b");
    fs::create_directories(root() / "sub" / "deeper");
    dir.write("outside.txt", "outside");
    dir.write("outside_dir/f.txt", "f");
    fs::create_symlink("a.txt", root() / "link_in");
    fs::create_symlink("sub", root() / "link_sub");
    fs::create_symlink("../outside.txt", root() / "link_out");
    fs::create_symlink("../outside_dir", root() / "dir_out");
    fs::create_symlink("../nowhere", root() / "dangling");
    fs::create_symlink("/etc", root() / "absolute");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    root_fd = UniqueFd(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd.valid());
  }
  void TearDown() override { beneath::use_openat2_for_testing(true); }

  fs::path root() const { return dir.path() / "root"; }

  support::TempDir dir;
  UniqueFd root_fd;
};

TEST_P(Beneath, OpensWhatLiesBelowAndRefusesLinksAndClimbs) {
  struct Case {
    std::string path;
    int flags;
    std::string opened;  // relative to the root, "." for itself; empty with an error
    int error;
  };
  const std::vector<Case> cases = {
      {"a.txt", O_RDONLY, "a.txt", 0},
      {"", O_PATH, ".", 0},
      {".", O_RDONLY | O_DIRECTORY, ".", 0},
      {"sub/../a.txt", O_RDONLY, "a.txt", 0},
      {"sub//deeper/./..", O_PATH, "sub", 0},
      {"sub/", O_PATH, "sub", 0},
      {"pipe", O_RDONLY | O_NONBLOCK, "pipe", 0},  // opened; the caller judges what it is
      {"a.txt/", O_PATH, "", ENOTDIR},
      {"a.txt/x", O_RDONLY, "", ENOTDIR},
      {"missing", O_RDONLY, "", ENOENT},
      {"missing/..", O_PATH, "", ENOENT},
      {"link_in", O_RDONLY, "", ELOOP},
      {"link_in", O_PATH, "", ELOOP},  // O_PATH would hand out the link itself
      {"link_sub", O_PATH | O_DIRECTORY, "", ELOOP},
      {"link_sub/", O_PATH, "", ELOOP},
      {"link_sub/b.txt", O_RDONLY, "", ELOOP},
      {"link_out", O_RDONLY, "", ELOOP},
      {"dir_out/f.txt", O_RDONLY, "", ELOOP},
      {"absolute/hostname", O_RDONLY, "", ELOOP},
      {"dangling", O_WRONLY | O_CREAT, "", ELOOP},
      {"dangling", O_WRONLY | O_CREAT | O_EXCL, "", EEXIST},
      {"..", O_PATH, "", EXDEV},
      {"../outside.txt", O_RDONLY, "", EXDEV},
      {"sub/../../root/a.txt", O_RDONLY, "", EXDEV},  // out and back in is still out
      {"/etc/hostname", O_RDONLY, "", EXDEV},
      {std::string("a.txt\0/../x", 11), O_RDONLY, "", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    beneath::Opened opened = beneath::open(root_fd.get(), c.path, c.flags);
    if (c.error != 0) {
      EXPECT_FALSE(opened.ok());
      EXPECT_EQ(opened.error, c.error) << std::strerror(opened.error);
      EXPECT_FALSE(opened.fd.valid());
      continue;
    }
    ASSERT_TRUE(opened.ok()) << std::strerror(opened.error);
    EXPECT_TRUE(same_file(opened.fd.get(), root() / c.opened));
    EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  beneath::Opened created = beneath::open(root_fd.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.ok()) << std::strerror(created.error);
  EXPECT_TRUE(same_file(created.fd.get(), root() / "sub" / "new.txt"));
}

// The kernel's own links under /proc lead anywhere; they are links too.
TEST_P(Beneath, RefusesTheKernelsMagicLinks) {
  UniqueFd outside(::open((dir.path() / "outside.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(outside.valid());
  UniqueFd proc_self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc_self.valid()) GTEST_SKIP() << "no /proc here";
  for (const std::string& path : {std::string("root/etc/hostname"), std::string("cwd"), std::string("exe"),
                                  "fd/" + std::to_string(outside.get())}) {
    SCOPED_TRACE(path);
    beneath::Opened opened = beneath::open(proc_self.get(), path, O_RDONLY);
    EXPECT_EQ(opened.error, ELOOP) << std::strerror(opened.error);
  }
  // A link in the folder that names a /proc path is an ordinary link.
  fs::create_symlink("/proc/self/root", root() / "proc_root");
  EXPECT_EQ(beneath::open(root_fd.get(), "proc_root/etc/hostname", O_RDONLY).error, ELOOP);
}

TEST_P(Beneath, ASwappingProcessNeverLeadsAnOpenOutside) {
  dir.write("root/swap/secret.txt", "inside");
  dir.write("elsewhere/secret.txt", "OUTSIDE");
  fs::create_symlink("../elsewhere", root() / "swap_link");
  support::LinkSwapper swapper(root(), "swap", "swap_link");
  ASSERT_TRUE(swapper.started());
  ASSERT_TRUE(swapper.seen_swapping());

  int read_inside = 0;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    beneath::Opened reading = beneath::open(root_fd.get(), "swap/secret.txt", O_RDONLY);
    if (reading.ok()) {
      ASSERT_EQ(read_all(reading.fd.get()), "inside");
      ++read_inside;
    } else {
      ASSERT_EQ(reading.error, ELOOP) << std::strerror(reading.error);
    }
    beneath::Opened writing = beneath::open(root_fd.get(), "swap/made.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(writing.ok() || writing.error == ELOOP) << std::strerror(writing.error);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "made.txt"));
  RecordProperty("read_inside", read_inside);
}

// Following the links that stay inside: a small project with links of
// every shape inside it, and links that lead out beside it.
class Resolve : public Beneath {
 protected:
  void SetUp() override {
    Beneath::SetUp();
    top = fs::canonical(root()).string();
    dir.write("root/manual/guide.md", "guide");
    dir.write("root/packages/pkg/index.js", "pkg");
    dir.write("root/packages/pkg/bin.js", "bin");
    fs::create_directories(root() / "node_modules" / ".bin");
    fs::create_symlink("manual", root() / "docs");
    fs::create_symlink("manual/guide.md", root() / "README.md");
    fs::create_symlink(top + "/manual", root() / "abs_docs");
    fs::create_symlink(top + "/manual/guide.md", root() / "abs_guide");
    fs::create_symlink("../packages/pkg", root() / "node_modules" / "linked-pkg");
    fs::create_symlink("../linked-pkg/bin.js", root() / "node_modules" / ".bin" / "tool");
    fs::create_symlink("../root/manual/guide.md", root() / "back_in");
    fs::create_symlink(top + "/manual/../../outside.txt", root() / "abs_climb");
    fs::create_symlink(top + "/../root/manual", root() / "abs_other_spelling");
    fs::create_symlink("manual/../../outside.txt", root() / "sneaky");
    fs::create_symlink("docs/../link_out", root() / "via_link_out");
    fs::create_symlink("loop_b", root() / "loop_a");
    fs::create_symlink("loop_a", root() / "loop_b");
    fs::create_symlink("manual/missing.md", root() / "dangling_in");
  }

  beneath::Root held() const { return beneath::Root{root_fd.get(), top}; }

  std::string top;
};

TEST_P(Resolve, FollowsLinksThatStayInsideAndSaysWhichLinkLeadsOut) {
  struct Case {
    std::string path;
    std::string names;     // the real names below the root; with an error, the link that led out
    int error;
    bool link_out;
  };
  const std::vector<Case> cases = {
      {"docs/guide.md", "manual/guide.md", 0, false},
      {"docs", "manual", 0, false},
      {"docs/", "manual", 0, false},
      {"README.md", "manual/guide.md", 0, false},
      {"abs_docs/guide.md", "manual/guide.md", 0, false},
      {"abs_guide", "manual/guide.md", 0, false},
      {"node_modules/linked-pkg/index.js", "packages/pkg/index.js", 0, false},
      {"node_modules/.bin/tool", "packages/pkg/bin.js", 0, false},
      {"docs/../a.txt", "a.txt", 0, false},  // ".." from where the link led
      // Out by ".." and straight back in by the root's own name: inside.
      {"back_in", "manual/guide.md", 0, false},
      {"../root/a.txt", "a.txt", 0, false},
      {"sub/../../root/docs/guide.md", "manual/guide.md", 0, false},
      {"../root", "", 0, false},
      {"abs_other_spelling/guide.md", "manual/guide.md", 0, false},
      // Out and somewhere else, by the caller's ".." or by a link.
      {"../outside.txt", "", EXDEV, false},
      {"../rootx/a.txt", "", EXDEV, false},
      {"docs/../../outside.txt", "", EXDEV, false},
      {"link_out", "link_out", EXDEV, true},
      {"dir_out/f.txt", "dir_out", EXDEV, true},
      {"absolute/hostname", "absolute", EXDEV, true},
      {"dangling", "dangling", EXDEV, true},  // its target is missing, but out
      {"sneaky", "sneaky", EXDEV, true},
      {"abs_climb", "abs_climb", EXDEV, true},
      {"via_link_out", "link_out", EXDEV, true},  // the link that leads out, not the one before it
      {"docs/guide.md/x", "", ENOTDIR, false},
      {"dangling_in", "", ENOENT, false},
      {"loop_a", "", ELOOP, false},
      {"/etc/hostname", "", EXDEV, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    beneath::Resolved resolved = beneath::resolve(held(), c.path, O_PATH);
    if (c.error != 0) {
      EXPECT_EQ(resolved.error, c.error) << std::strerror(resolved.error);
      EXPECT_FALSE(resolved.fd.valid());
      EXPECT_EQ(resolved.link_out, c.link_out);
      if (c.link_out) {
        EXPECT_EQ(resolved.link, c.names);
      }
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << std::strerror(resolved.error);
    EXPECT_EQ(resolved.names, c.names);
    EXPECT_TRUE(same_file(resolved.fd.get(), root() / c.names));
  }
}

TEST_P(Resolve, OpensAndCreatesThroughLinksAsOpenDoes) {
  beneath::Resolved read = beneath::resolve(held(), "docs/guide.md", O_RDONLY);
  ASSERT_TRUE(read.ok()) << std::strerror(read.error);
  EXPECT_EQ(read_all(read.fd.get()), "guide");
  EXPECT_NE(::fcntl(read.fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // O_NOFOLLOW keeps a final link a link; O_EXCL never goes through one.
  EXPECT_EQ(beneath::resolve(held(), "README.md", O_RDONLY | O_NOFOLLOW).error, ELOOP);
  EXPECT_EQ(beneath::resolve(held(), "README.md", O_PATH | O_NOFOLLOW).error, ELOOP);
  EXPECT_TRUE(beneath::resolve(held(), "docs/guide.md", O_RDONLY | O_NOFOLLOW).ok()) << "only the final name";
  EXPECT_EQ(beneath::resolve(held(), "dangling_in", O_WRONLY | O_CREAT | O_EXCL, 0600).error, EEXIST);

  // A link to a missing name inside creates it there; one leading out
  // creates nothing.
  beneath::Resolved made = beneath::resolve(held(), "dangling_in", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.ok()) << std::strerror(made.error);
  EXPECT_EQ(made.names, "manual/missing.md");
  EXPECT_TRUE(fs::is_regular_file(root() / "manual" / "missing.md"));
  beneath::Resolved refused = beneath::resolve(held(), "dangling", O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(refused.error, EXDEV);
  EXPECT_TRUE(refused.link_out);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(beneath::resolve(held(), "docs/", O_WRONLY | O_CREAT, 0600).error, EISDIR);

  // Without the root's path an absolute link cannot be placed: it leads out.
  beneath::Resolved pathless = beneath::resolve(beneath::Root{root_fd.get(), {}}, "abs_guide", O_RDONLY);
  EXPECT_EQ(pathless.error, EXDEV);
  EXPECT_TRUE(pathless.link_out);
}

// A process exchanging a link inside and a link out while paths through
// that name are resolved: each call reaches the inside folder or is
// refused, and nothing is read or made outside.
TEST_P(Resolve, ALinkSwappedDuringTheCallNeverLeadsOutside) {
  dir.write("root/inner/secret.txt", "inside");
  dir.write("elsewhere/secret.txt", "OUTSIDE");
  fs::create_symlink("inner", root() / "swap");
  fs::create_symlink("../elsewhere", root() / "swap_out");
  support::LinkSwapper swapper(root(), "swap", "swap_out");
  ASSERT_TRUE(swapper.started());
  int inside = 0;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    beneath::Resolved reading = beneath::resolve(held(), "swap/secret.txt", O_RDONLY);
    if (reading.ok()) {
      ASSERT_EQ(read_all(reading.fd.get()), "inside");
      ASSERT_EQ(reading.names, "inner/secret.txt");
      ++inside;
    } else {
      ASSERT_TRUE(reading.error == EXDEV || reading.error == ENOENT) << std::strerror(reading.error);
    }
    beneath::Resolved writing = beneath::resolve(held(), "swap/made.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(writing.ok() || writing.error == EXDEV || writing.error == ENOENT) << std::strerror(writing.error);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "made.txt"));
  RecordProperty("inside", inside);
}

std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Walk"; }

INSTANTIATE_TEST_SUITE_P(BothWays, Beneath, testing::Bool(), mode_name);
INSTANTIATE_TEST_SUITE_P(BothWays, Resolve, testing::Bool(), mode_name);

// A workspace folder is opened from "/" without following any link on its
// path: one that appeared since it was chosen is named, not followed.
TEST(BeneathFromTop, OpensAFolderByItsPathAndNamesALinkOnIt) {
  support::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  dir.write("outer/inner/file.txt", "x");
  fs::create_symlink("outer", base / "outer_link");
  fs::create_symlink(base / "outer" / "inner", base / "outer" / "inner_link");

  beneath::Top opened = beneath::open_from_top((base / "outer" / "." / "inner" / "").string());
  ASSERT_TRUE(opened.ok()) << std::strerror(opened.error);
  EXPECT_EQ(opened.path, (base / "outer" / "inner").string());
  EXPECT_TRUE(same_file(opened.fd.get(), base / "outer" / "inner"));
  beneath::Top dotted = beneath::open_from_top((base / "outer" / "inner" / ".." / "inner").string());
  ASSERT_TRUE(dotted.ok()) << std::strerror(dotted.error);
  EXPECT_EQ(dotted.path, (base / "outer" / "inner").string());

  struct Case {
    fs::path path;
    int error;
    std::string link;
  };
  const std::vector<Case> cases = {
      {base / "outer_link" / "inner", ELOOP, (base / "outer_link").string()},
      {base / "outer" / "inner_link", ELOOP, (base / "outer" / "inner_link").string()},
      {base / "outer" / "inner" / "file.txt", ENOTDIR, ""},
      {base / "outer" / "inner" / "file.txt" / "deeper", ENOENT, ""},
      {base / "missing", ENOENT, ""},
      {"relative/path", EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    beneath::Top top = beneath::open_from_top(c.path.string());
    EXPECT_EQ(top.error, c.error) << std::strerror(top.error);
    EXPECT_FALSE(top.fd.valid());
    if (c.error == ELOOP) {
      EXPECT_EQ(top.path, c.link);
    }
  }
}

TEST(BeneathNames, FollowDotsWithoutClimbingAboveTheFolder) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(beneath::normal_names(""), Names{});
  EXPECT_EQ(beneath::normal_names("./a//b/"), (Names{"a", "b"}));
  EXPECT_EQ(beneath::normal_names("a/../b/./c/.."), Names{"b"});
  EXPECT_EQ(beneath::normal_names("a/.."), Names{});
  EXPECT_EQ(beneath::normal_names(".."), std::nullopt);
  EXPECT_EQ(beneath::normal_names("a/../../a"), std::nullopt);
}

}  // namespace
