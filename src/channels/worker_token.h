// The per-launch token that our own local workers present on the webhook
// routes only they call. Platforms never see it; anything else on this
// machine that can reach the loopback port cannot inject worker messages.
#pragma once

#include <string>
#include <string_view>

namespace channel_server {

/// Request header in which a worker sends back the token its launcher
/// handed it on standard input (worker_launch.h).
inline constexpr std::string_view kWorkerTokenHeader = "X-Veltrin-Worker-Token";

/// The token of this process: 32 random bytes in lower-case hex, made on
/// first use and the same for the rest of the process.
const std::string& worker_token();

/// Constant-time comparison with worker_token(); an empty text never matches.
bool worker_token_matches(std::string_view presented);

}  // namespace channel_server
