// Run folders and the start's sweep of them: a folder whose program instance
// was killed during its run (SIGKILL, nothing of it left to clean up) goes,
// with what the run wrote; one of an instance still running stays, whatever
// instance it is, this one included, and so does anything that is not a run
// folder of this user. The other instances are separate processes holding
// their marks the way the program does.
#include "skills/run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ids.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace run_folders = skills::run_folders;
using namespace std::chrono_literals;

// Another instance: makes its mark, locks it as the program does, makes a
// folder of each kind with a file in it (its run under way), says so, and
// waits to be ended.
constexpr const char* kInstance = R"(
import fcntl, os, sys, time
base, token = sys.argv[1], sys.argv[2]
fd = os.open(os.path.join(base, 'veltrin-run-owner-' + token), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.flock(fd, fcntl.LOCK_SH)
for prefix in ('veltrin-tool-', 'veltrin-private-'):
    folder = os.path.join(base, prefix + token + '-a1b2c3')
    os.mkdir(folder, 0o700)
    os.mkdir(os.path.join(folder, 'deep'))
    with open(os.path.join(folder, 'deep', 'written'), 'w') as f:
        f.write('what the run wrote')
print('ready', flush=True)
time.sleep(120)
)";

class RunFolders : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  /// Starts another instance with the owner token `token`; waits until its run is under way.
  process::Child start_instance(const std::string& token) {
    auto child = process::Child::start(process::Command({"python3", "-c", kInstance, base_.string(), token}));
    EXPECT_TRUE(child.ok()) << child.error();
    char ready[6] = {};
    size_t got = 0;
    while (got < 5) {
      ssize_t n = ::read(child->stdout_pipe().get(), ready + got, 5 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(ready), "ready") << "the other instance never started its run";
    return std::move(child).value();
  }

  static std::string instance_folder(std::string_view prefix, const std::string& token) {
    return std::string(prefix) + token + "-a1b2c3";
  }

  bool exists(const fs::path& name) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(base_ / name, ignored));
  }

  fs::path base_ = fs::temp_directory_path() / ("veltrin-run-folders-" + ids::new_uuid());
};

TEST_F(RunFolders, AStartRemovesTheFoldersOfInstancesThatAreGoneAndNoOthers) {
  ASSERT_TRUE(fs::create_directories(base_));
  // This instance, a run under way.
  auto tool = run_folders::make(base_, run_folders::kToolPrefix);
  ASSERT_TRUE(tool.ok()) << tool.error();
  auto converter = run_folders::make(base_, run_folders::kPrivatePrefix);
  ASSERT_TRUE(converter.ok()) << converter.error();
  std::ofstream(*tool / "mine") << "still in use";
  struct stat info {};
  ASSERT_EQ(::stat(tool->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a run folder is its owner's only";

  // Another instance still running, and one killed during its run.
  const std::string live = "0123456789abcdef";
  const std::string killed = "fedcba9876543210";
  process::Child running = start_instance(live);
  {
    process::Child doomed = start_instance(killed);
    ASSERT_TRUE(doomed.kill().ok());
    ASSERT_TRUE(doomed.wait().ok());
  }
  // Folders of an earlier version, whose names say no owner: an old one and
  // one made a moment ago (its instance may be running).
  ASSERT_TRUE(fs::create_directory(base_ / "veltrin-tool-Xy12Zq"));
  ASSERT_TRUE(fs::create_directory(base_ / "veltrin-private-old123"));
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(base_ / "veltrin-private-old123", two_days_ago);
  // Not run folders: another program's folder, a file and a link named like
  // run folders of a gone owner (the link leads to a folder that must stay
  // whole).
  ASSERT_TRUE(fs::create_directory(base_ / "veltrin-other-thing"));
  ASSERT_TRUE(fs::create_directory(base_ / "elsewhere"));
  std::ofstream(base_ / "elsewhere" / "kept") << "not the sweep's";
  std::ofstream(base_ / instance_folder(run_folders::kToolPrefix, "aaaaaaaaaaaaaaaa")) << "a file";
  fs::create_directory_symlink(base_ / "elsewhere", base_ / instance_folder(run_folders::kPrivatePrefix, "bbbbbbbbbbbbbbbb"));

  EXPECT_EQ(run_folders::sweep(base_), 3u);

  for (std::string_view prefix : {run_folders::kToolPrefix, run_folders::kPrivatePrefix}) {
    EXPECT_FALSE(exists(instance_folder(prefix, killed))) << prefix << " of the killed instance";
    EXPECT_TRUE(exists(instance_folder(prefix, live))) << prefix << " of the live instance";
  }
  EXPECT_FALSE(exists(std::string(run_folders::kOwnerPrefix) + killed)) << "the gone instance's mark";
  EXPECT_TRUE(exists(std::string(run_folders::kOwnerPrefix) + live));
  EXPECT_TRUE(fs::exists(*tool / "mine"));
  EXPECT_TRUE(fs::exists(*converter));
  EXPECT_TRUE(exists("veltrin-tool-Xy12Zq"));
  EXPECT_FALSE(exists("veltrin-private-old123"));
  EXPECT_TRUE(exists("veltrin-other-thing"));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "kept"));
  EXPECT_TRUE(exists(instance_folder(run_folders::kToolPrefix, "aaaaaaaaaaaaaaaa")));

  // Once the other instance ends, however it ends, its folders go too.
  ASSERT_TRUE(running.kill().ok());
  ASSERT_TRUE(running.wait().ok());
  EXPECT_EQ(run_folders::sweep(base_), 2u);
  EXPECT_FALSE(exists(instance_folder(run_folders::kToolPrefix, live)));
  EXPECT_TRUE(fs::exists(*tool / "mine")) << "this instance's own run went";
}

}  // namespace
