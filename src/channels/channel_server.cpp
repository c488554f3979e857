#include "channels/channel_server.h"

#include <string>

#include "logs/log.h"

namespace channel_server {

void run(const app::AppHandle&) {
  // The channel routes do not exist yet; binding the port without them would
  // only make platforms wait on answers that never come.
  logs::warn("channels", "webhook server not started on " + std::string(kListenAddress) +
                             ": the channel routes are not available yet");
}

}  // namespace channel_server
