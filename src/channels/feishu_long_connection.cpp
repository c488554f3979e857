#include "channels/feishu_long_connection.h"

#include <string>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/runtime.h"
#include "platform/worker_slot.h"

namespace feishu_long_connection {

void restart(const app::AppHandle& app) {
  runtime::spawn([app] {
    auto state = app.state();
    if (!state || !state->feishu_worker) return;
    auto stopped = state->feishu_worker->clear();
    if (!stopped.ok()) {
      logs::warn(std::string(kLogArea), "restart failed: " + stopped.error());
      return;
    }
    logs::warn(std::string(kLogArea), "restart failed: the Feishu worker is not available yet");
  });
}

}  // namespace feishu_long_connection
