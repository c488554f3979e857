// The personal-WeChat worker: a Node.js child process kept in
// AppState::wechat_personal_worker.
#pragma once

#include <string_view>

#include "app/app_handle.h"

namespace wechat_personal_worker {

inline constexpr std::string_view kLogArea = "wechat_personal";

/// Places the worker restart on the async runtime and returns at once. The
/// task stops the worker held in the slot; starting a new one is not built
/// yet, which the task reports as the WARN line "restart failed: {}".
void restart(const app::AppHandle& app);

}  // namespace wechat_personal_worker
