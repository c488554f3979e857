// The program leaves the folder it was launched in for a folder of its own:
// children started without a folder of their own start there (PWD saying
// so too), a program planted in the launch folder is not found through a
// "." in PATH, and relative paths still read from the launch folder.
#include "platform/launch_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/env.h"
#include "platform/process.h"
#include "support/launched_from.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(LaunchFolder, ChildrenStartInTheProgramsOwnFolder) {
  support::TempDir data("veltrin-data");
  support::TempDir launch("veltrin-launch");
  const fs::path marker = data.path() / "planted-ran";
  const fs::path planted = launch.path() / "veltrin-planted-tool";
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  ::chmod(planted.c_str(), 0755);

  support::LaunchedFrom launched(launch.path(), data.path());
  const fs::path start = fs::canonical(data.path() / launch_folder::kStartFolderName);
  EXPECT_EQ(launch_folder::get(), fs::canonical(launch.path()));
  EXPECT_EQ(fs::current_path(), start);
  EXPECT_EQ(fs::status(start).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  auto ran = process::run(process::Command({"/bin/sh", "-c", "pwd -P; printf '%s\\n' \"$PWD\""}));
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->stdout_bytes, start.string() + "\n" + start.string() + "\n");

  env::set_for_testing("PATH", ".:/usr/bin:/bin");
  auto planted_run = process::run(process::Command({"veltrin-planted-tool"}));
  env::clear_testing_overrides();
  EXPECT_FALSE(planted_run.ok() && planted_run->status.success());
  EXPECT_FALSE(fs::exists(marker));

  const fs::path from = fs::canonical(launch.path());
  EXPECT_EQ(launch_folder::resolve("a/b.txt"), from / "a" / "b.txt");
  EXPECT_EQ(launch_folder::resolve("."), from);
  EXPECT_EQ(launch_folder::resolve("../x"), from.parent_path() / "x");
  EXPECT_EQ(launch_folder::resolve("/etc/hosts"), fs::path("/etc/hosts"));
}

}  // namespace
