// How long a request to a channel platform may take. A silent platform must
// not hold a reply for ever: its send holds the conversation's reply line and
// one of its platform's few reply threads until the platform answers.
#pragma once

#include <chrono>
#include <optional>

namespace http {
struct Request;
}

namespace channels {

/// Each request to Feishu's open platform (tenant token, reply).
inline constexpr std::chrono::milliseconds kFeishuRequestTimeLimit{15000};
/// Each request to the WeCom server interface (access token, message send).
inline constexpr std::chrono::milliseconds kWecomRequestTimeLimit{15000};
/// The reply to a SaleSmartly visitor.
inline constexpr std::chrono::milliseconds kSalesmartlyRequestTimeLimit{15000};

/// The limit to apply: `limit`, or the testing override when one is set.
std::chrono::milliseconds peer_time_limit(std::chrono::milliseconds limit);

/// Bounds the whole exchange of `request` by `limit`, and its connect phase
/// no longer than the whole.
void apply_time_limit(http::Request& request, std::chrono::milliseconds limit);

/// Replaces every limit above (nullopt restores them); tests only.
void set_peer_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace channels
