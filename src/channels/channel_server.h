// The local webhook server through which channel platforms and our own
// workers reach the program.
#pragma once

#include <string_view>

#include "app/app_handle.h"

namespace channel_server {

inline constexpr std::string_view kListenAddress = "127.0.0.1:18765";

/// Body of the webhook-server thread: binds kListenAddress and serves one
/// request at a time for the life of the process. When it cannot serve it
/// writes the WARN line "webhook server not started on {}: {}" (area
/// "channels") and returns; the rest of the program runs on without it.
void run(const app::AppHandle& app);

}  // namespace channel_server
