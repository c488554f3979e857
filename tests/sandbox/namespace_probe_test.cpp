// Whether runs get namespaces of their own is asked of the kernel once; a
// probe that could not tell (its process ended from outside) must not keep
// the program in the fallback for the rest of its life.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sandbox/confinement.h"
#include "sandbox/run_namespaces.h"

namespace {

using namespace std::chrono_literals;

TEST(NamespaceProbe, AProbeEndedFromOutsideIsMadeAgainLater) {
  // The child of the death test starts with no probe made; only the
  // parent asks whether this machine has namespaces to give.
  const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  if (!in_child && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_namespaces::end_next_probe_for_testing(SIGKILL);
        const run_namespaces::Probe killed = run_namespaces::probe();
        if (killed.available || killed.missing.find("signal 9") == std::string::npos) ::_exit(1);
        // Asked again within moments it answers what it had; later, anew.
        if (run_namespaces::probe().available) ::_exit(2);
        std::this_thread::sleep_for(2100ms);
        ::_exit(run_namespaces::probe().available ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
