// Where runs' control groups go on cgroup v2, the hierarchy most desktops
// have, decided on a stand-in tree (a folder shaped like one: this machine
// binds memory and tasks to cgroup v1). The program started from a
// terminal shares the terminal's scope with the user's shell; from the menu
// it has an application's scope of the service manager's; as a service
// with delegation, a group of its own. What it may touch differs in each.
#include "sandbox/run_cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "sandbox/confinement.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RunGroupsOnV2 : public testing::Test {
 protected:
  static constexpr const char* kApps = "/user.slice/user-1000.slice/user@1000.service/app.slice";

  void SetUp() override {
    root_ = support::make_temp_dir("cgroup-v2");
    shell_ = ::getppid();  // not one of the program's processes
  }
  void TearDown() override {
    run_cgroup::set_stand_in_for_testing(std::nullopt);
    run_cgroup::set_moves_refused_for_testing(false);
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A group of the stand-in tree holding `processes`, the memory and pids
  // controllers given to it; marked delegated when asked.
  fs::path group(const std::string& path, const std::string& processes, bool delegated) {
    const fs::path folder = root_ / path.substr(1);
    fs::create_directories(folder);
    std::ofstream(folder / "cgroup.controllers") << "cpu memory pids\n";
    std::ofstream(folder / "cgroup.subtree_control") << "";
    std::ofstream(folder / "cgroup.procs") << processes;
    if (delegated && ::setxattr(folder.c_str(), "user.delegate", "1", 1, 0) != 0) {
      ADD_FAILURE() << "this file system keeps no user attributes";
    }
    return folder;
  }

  // The stand-in service manager: makes the scope asked for, delegated,
  // with the keeper in it, as the real one does.
  run_cgroup::ScopeMaker manager() {
    return [this](const std::string& name, pid_t keeper) -> Result<std::string> {
      const std::string path = std::string(kApps) + "/" + name;
      group(path, std::to_string(keeper) + "\n", true);
      asked_ = name;
      keeper_ = keeper;
      return path;
    };
  }

  void use(const std::string& own, bool with_manager) {
    run_cgroup::set_stand_in_for_testing(
        run_cgroup::StandIn{root_.string(), own, with_manager ? manager() : run_cgroup::ScopeMaker{}});
  }

  // Runs `source` with python3, confined to a folder of its own, in the
  // run's namespaces (where the machine gives them) and without.
  template <typename Check>
  void run_both_modes(const std::string& source, confinement::Limits limits, Check check) {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    for (bool namespaces : {true, false}) {
      if (namespaces && !confinement::namespaces_available()) continue;
      SCOPED_TRACE(namespaces ? "namespaces" : "fallback");
      confinement::set_namespaces_for_testing(namespaces ? std::nullopt : std::optional<bool>(false));
      const fs::path work = root_ / ("work-" + std::to_string(++runs_));
      fs::create_directories(work);
      std::ofstream(work / "run.py") << source;
      confinement::Rules rules;
      rules.writable = {work};
      rules.limits = limits;
      auto ruleset = confinement::Ruleset::create(rules);
      ASSERT_TRUE(ruleset.ok()) << ruleset.error();
      process::Command command({"/usr/bin/python3", (work / "run.py").string()});
      command.cwd = work;
      command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
      process::RunOptions options;
      options.timeout = std::chrono::seconds(60);
      auto output = process::run(command, options);
      ASSERT_TRUE(output.ok()) << output.error();
      check(output.value());
    }
    confinement::set_namespaces_for_testing(std::nullopt);
  }

  fs::path root_;
  int runs_ = 0;
  pid_t shell_ = 0;
  std::string asked_;
  pid_t keeper_ = -1;
};

// Started from a terminal: the terminal's scope holds the shell too. Its
// processes stay where they are and nothing is written into the scope;
// runs' groups go into a scope the manager delegates for them, beside its
// keeper.
TEST_F(RunGroupsOnV2, FromATerminalTheShellStaysAndRunsGetAScopeOfTheirOwn) {
  const std::string own = std::string(kApps) + "/vte-spawn-1.scope";
  const std::string shared = std::to_string(shell_) + "\n" + std::to_string(::getpid()) + "\n";
  for (bool delegated : {false, true}) {
    SCOPED_TRACE(delegated ? "a delegated scope" : "the manager's scope");
    const fs::path terminal = group(own, shared, delegated);
    use(own, true);
    ASSERT_EQ(run_cgroup::available(), run_cgroup::Version::V2) << run_cgroup::counting_layer();
    EXPECT_EQ(read_file(terminal / "cgroup.procs"), shared);
    EXPECT_EQ(read_file(terminal / "cgroup.subtree_control"), "");
    EXPECT_FALSE(fs::exists(terminal / "veltrin-program"));

    const fs::path scope = root_ / (std::string(kApps) + "/" + asked_).substr(1);
    EXPECT_EQ(read_file(scope / "veltrin-keeper/cgroup.procs"), std::to_string(keeper_));
    EXPECT_EQ(read_file(scope / "cgroup.subtree_control"), "+memory +pids");
    std::string why;
    run_cgroup::Group made = run_cgroup::Group::make(64 << 20, 32, &why);
    EXPECT_TRUE(made.counted()) << why;
    size_t runs = 0;
    for (const auto& entry : fs::directory_iterator(scope)) {
      if (entry.path().filename().string().starts_with("veltrin-run-")) {
        ++runs;
        EXPECT_EQ(read_file(entry.path() / "pids.max"), "32");
      }
    }
    EXPECT_EQ(runs, 1U);
    EXPECT_NE(run_cgroup::counting_layer().find(asked_), std::string::npos) << run_cgroup::counting_layer();
    fs::remove_all(root_ / "user.slice");
  }
}

// A group the manager keeps for itself (no delegation) is never written
// into; without a manager to ask there is no group, and the log says why.
TEST_F(RunGroupsOnV2, AGroupNotDelegatedIsRefusedAndTheLogSaysWhy) {
  const std::string own = std::string(kApps) + "/app-veltrin.scope";
  const fs::path app = group(own, std::to_string(::getpid()) + "\n", false);
  use(own, false);
  EXPECT_EQ(run_cgroup::available(), run_cgroup::Version::None);
  EXPECT_EQ(read_file(app / "cgroup.subtree_control"), "");
  EXPECT_EQ(read_file(app / "cgroup.procs"), std::to_string(::getpid()) + "\n");
  const std::string said = run_cgroup::counting_layer();
  EXPECT_NE(said.find("not delegated"), std::string::npos) << said;
  EXPECT_NE(said.find("no user service manager"), std::string::npos) << said;
  EXPECT_NE(said.find("supervisor"), std::string::npos) << said;
  std::string why;
  EXPECT_FALSE(run_cgroup::Group::make(64 << 20, 32, &why).counted());
  EXPECT_FALSE(why.empty());
}

// From a login's session scope (a text console, ssh, a desktop whose session
// the user's manager does not start) the manager makes the scope asked for,
// but the kernel refuses to move the program's processes into it. That
// place is dropped before any run uses it: runs start, the log names their
// supervisor as what counts them, and neither the keeper nor the probe's
// group is left behind.
TEST_F(RunGroupsOnV2, FromALoginsSessionScopeRunsWorkCountedByTheirSupervisor) {
  const std::string own = "/user.slice/user-1000.slice/session-3.scope";
  group(own, std::to_string(shell_) + "\n" + std::to_string(::getpid()) + "\n", false);
  run_cgroup::set_moves_refused_for_testing(true);
  use(own, true);
  EXPECT_EQ(run_cgroup::available(), run_cgroup::Version::None);
  EXPECT_FALSE(asked_.empty()) << "the manager was never asked for a scope";
  EXPECT_TRUE(::kill(keeper_, 0) != 0 && errno == ESRCH) << "the keeper of a scope of no use is still there";
  const fs::path scope = root_ / (std::string(kApps) + "/" + asked_).substr(1);
  for (const auto& entry : fs::directory_iterator(scope)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("veltrin-probe-")) << entry.path();
  }
  const std::string said = run_cgroup::counting_layer();
  EXPECT_NE(said.find("refuses to move"), std::string::npos) << said;
  EXPECT_NE(said.find("counted by their supervisor"), std::string::npos) << said;
  run_both_modes("print('ran', flush=True)\n", {}, [](const process::Output& output) {
    EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
    EXPECT_EQ(output.stdout_bytes, "ran\n");
  });
}

// A run whose child the kernel still refuses the move (the place
// changed after it was checked) runs on without its group, and its
// supervisor's own watch bounds it: memory held outside its processes'
// limits past the bound ends it. Trusting the group it never joined would
// leave that memory uncounted.
TEST_F(RunGroupsOnV2, ARunRefusedItsGroupRunsOnBoundedByItsSupervisor) {
  const std::string own = "/system.slice/veltrin.service";
  group(own, std::to_string(::getpid()) + "\n", true);
  use(own, false);
  ASSERT_EQ(run_cgroup::available(), run_cgroup::Version::V2) << run_cgroup::counting_layer();
  run_cgroup::set_moves_refused_for_testing(true);
  run_both_modes("print('ran', flush=True)\n", {}, [](const process::Output& output) {
    EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
    EXPECT_EQ(output.stdout_bytes, "ran\n");
  });
  const std::string hold =
      "import os, time\n"
      "fd = os.memfd_create('x')\n"
      "for i in range(6): os.posix_fallocate(fd, i * 32 << 20, 32 << 20)\n"
      "time.sleep(5)\n"
      "print('held all', flush=True)\n";
  run_both_modes(hold, {.memory_bytes = 64ULL << 20}, [](const process::Output& output) {
    EXPECT_EQ(output.cap_reached, process::RunCap::Memory) << output.stdout_bytes << output.stderr_bytes;
    EXPECT_EQ(output.stdout_bytes.find("held all"), std::string::npos);
  });
}

// A group delegated to the program that holds only its processes (started
// as a service with delegation) is used where it is: they move into a leaf
// of their own and runs' leaves go beside it.
TEST_F(RunGroupsOnV2, ADelegatedGroupOfTheProgramsOwnIsUsedInPlace) {
  const std::string own = "/user.slice/user-1000.slice/user@1000.service/app.slice/veltrin.service";
  const fs::path service = group(own, std::to_string(::getpid()) + "\n", true);
  use(own, true);
  ASSERT_EQ(run_cgroup::available(), run_cgroup::Version::V2) << run_cgroup::counting_layer();
  EXPECT_TRUE(asked_.empty()) << "the manager was asked for a scope it need not make";
  EXPECT_EQ(read_file(service / "veltrin-program/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(read_file(service / "cgroup.subtree_control"), "+memory +pids");
}

// A group is trusted while its bounds read back as made; a manager that
// applies its settings again (or a group removed) takes them away, and the
// run's supervisor sees it.
TEST_F(RunGroupsOnV2, BoundsThatVanishAreNoticed) {
  const std::string own = "/system.slice/veltrin.service";
  const fs::path service = group(own, std::to_string(::getpid()) + "\n", true);
  use(own, false);
  run_cgroup::Group made = run_cgroup::Group::make(64 << 20, 32);
  ASSERT_TRUE(made.counted());
  EXPECT_TRUE(made.bounds_hold());
  fs::path folder;
  for (const auto& entry : fs::directory_iterator(service)) {
    if (entry.path().filename().string().starts_with("veltrin-run-")) folder = entry.path();
  }
  ASSERT_FALSE(folder.empty());
  for (const char* file : {"memory.max", "pids.max"}) {
    SCOPED_TRACE(file);
    const std::string kept = read_file(folder / file);
    std::ofstream(folder / file) << "max\n";
    EXPECT_FALSE(made.bounds_hold());
    std::ofstream(folder / file) << kept;
    EXPECT_TRUE(made.bounds_hold());
  }
}

}  // namespace
