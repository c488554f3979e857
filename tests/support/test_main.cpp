// Shared test entry: child processes must not kill the runner through SIGPIPE,
// and channel work a test left running ends before the process does.
//
// OpenSSL's exit-time clean-up is turned off, as the program itself never
// runs it (it ends with _exit). That clean-up frees the per-thread state of
// every thread, while a worker a test abandoned (a cancelled page fetch, the
// losers of a search race) may be ending and freeing its own: a double free,
// or a leak, depending on which goes first.
#include <chrono>
#include <csignal>

#include <gmock/gmock.h>
#include <openssl/crypto.h>

#include "channels/turn_queue.h"

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  (void)channels::runtime::wait_for_channel_work(std::chrono::seconds(60));
  return failed;
}
