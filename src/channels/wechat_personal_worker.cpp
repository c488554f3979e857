#include "channels/wechat_personal_worker.h"

#include <string>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/runtime.h"
#include "platform/worker_slot.h"

namespace wechat_personal_worker {

void restart(const app::AppHandle& app) {
  runtime::spawn([app] {
    auto state = app.state();
    if (!state || !state->wechat_personal_worker) return;
    auto stopped = state->wechat_personal_worker->clear();
    if (!stopped.ok()) {
      logs::warn(std::string(kLogArea), "restart failed: " + stopped.error());
      return;
    }
    logs::warn(std::string(kLogArea), "restart failed: the personal-WeChat worker is not available yet");
  });
}

}  // namespace wechat_personal_worker
