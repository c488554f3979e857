// The Feishu long-connection worker: a Node.js child process kept in
// AppState::feishu_worker.
#pragma once

#include <string_view>

#include "app/app_handle.h"

namespace feishu_long_connection {

inline constexpr std::string_view kLogArea = "feishu_ws";

/// Places the worker restart on the async runtime and returns at once. The
/// task stops the worker held in the slot; starting a new one is not built
/// yet, which the task reports as the WARN line "restart failed: {}".
void restart(const app::AppHandle& app);

}  // namespace feishu_long_connection
