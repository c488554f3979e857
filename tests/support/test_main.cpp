// Shared test entry: child processes must not kill the runner through SIGPIPE,
// and channel work a test left running ends before the process does.
#include <chrono>
#include <csignal>

#include <gmock/gmock.h>

#include "channels/turn_queue.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  (void)channels::runtime::wait_for_channel_work(std::chrono::seconds(60));
  return failed;
}
