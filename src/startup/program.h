// The whole program behind main(): the window, the command lanes, the main
// loop and the end. One entry for the program users run
// (src/startup/main.cpp) and for the end-to-end suite's build of it, which
// first applies what tests move (tests/e2e/main_under_test.cpp).
#pragma once

namespace startup {

/// Runs the program until its window closes or it is asked to end. Needs:
/// the calling thread is the process's first, and nothing else has started
/// a thread yet. Returns the exit status of an end the program did not
/// take itself (a later start that handed over to a running one); the
/// usual end leaves the process from inside.
int run_program();

}  // namespace startup
