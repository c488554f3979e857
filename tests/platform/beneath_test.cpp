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

std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Walk"; }

INSTANTIATE_TEST_SUITE_P(BothWays, Beneath, testing::Bool(), mode_name);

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
