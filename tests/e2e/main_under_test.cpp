// Process entry of the end-to-end suite's build of the program: the same
// program, with the webhook on a port of the test's own when
// VELTRIN_TEST_WEBHOOK_PORT names one, so that its callbacks never reach
// another instance running on the machine (which holds 18765). The program
// users run (src/startup/main.cpp) reads no such variable.
#include <cstdlib>

#include "channels/channel_server.h"
#include "startup/program.h"

int main() {
  if (const char* asked = std::getenv("VELTRIN_TEST_WEBHOOK_PORT")) {
    if (auto port = channel_server::parse_port(asked)) channel_server::set_listen_port_for_testing(*port);
  }
  return startup::run_program();
}
