// Confined runs started together run together: nothing of the path a tool
// call takes (its preparation, its start, its supervisor, its end) waits for
// another run, and each run keeps its own bounds while they overlap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/confinement.h"
#include "skills/command_runner.h"
#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using skills::execution::Reach;
using skills::execution::run_command;
using namespace tools_test;

constexpr int kRuns = 8;

// Every case runs in the run's own namespaces and without them.
class RunsOverlap : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    fs::create_directories(scratch.path() / "ws");
    fs::create_directories(scratch.path() / "outside");
  }
  void TearDown() override { confinement::set_namespaces_for_testing(std::nullopt); }

  Scratch scratch{"runs-overlap", support::Under::OutsideTmp};
};

// Each run marks its start in the workspace, sleeps, then says how many runs
// had started by then and whether it could write outside its workspace or
// into another run's temporary folder. Were runs taken one at a time, the
// first to end would have seen its own mark alone. The sleep leaves room
// for a machine so loaded that eight bubblewrap starts take a second (a
// sanitized build on a shared machine); a lock held across a run would still
// show.
TEST_P(RunsOverlap, EightRunsStartedTogetherAllStartBeforeTheFirstEnds) {
  const fs::path ws = scratch.path() / "ws";
  std::vector<std::optional<Result<skills::execution::CommandOutput>>> outputs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      const int held = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      Reach reach;
      reach.workspace = Reach::Folder{held, ws};
      const std::string n = std::to_string(i);
      const std::string script =
          "echo \"$TMPDIR\" > started-" + n + "; sleep 3; set -- started-*; echo \"seen $#\"; "
          "if touch ../outside/run-" + n + " 2>/dev/null; then echo escaped; fi; "
          "for other in started-*; do t=$(cat \"$other\"); "
          "if [ \"$t\" != \"$TMPDIR\" ] && touch \"$t/from-" + n + "\" 2>/dev/null; then echo crossed; fi; done";
      outputs[static_cast<size_t>(i)].emplace(
          run_command("/bin/sh", {"-c", script}, ws, "", 60, std::nullopt, false, reach));
      ::close(held);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kRuns; ++i) {
    const auto& output = *outputs[static_cast<size_t>(i)];
    ASSERT_TRUE(output.ok()) << "run " << i << ": " << output.error();
    EXPECT_EQ(output->stdoutText, "seen " + std::to_string(kRuns) + "\n") << "run " << i << ": " << output->stderrText;
  }
  EXPECT_TRUE(fs::is_empty(scratch.path() / "outside"));
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, RunsOverlap, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
