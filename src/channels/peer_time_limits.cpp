// Time limits of requests to channel platforms.
#include "channels/peer_time_limits.h"

#include <algorithm>
#include <atomic>

#include "platform/http_client.h"

namespace channels {

namespace {

std::atomic<int64_t> g_override_ms{0};

}  // namespace

std::chrono::milliseconds peer_time_limit(std::chrono::milliseconds limit) {
  const int64_t override_ms = g_override_ms.load();
  return override_ms > 0 ? std::chrono::milliseconds(override_ms) : limit;
}

void apply_time_limit(http::Request& request, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  request.total_timeout = limit;
  request.connect_timeout = std::min(request.connect_timeout, limit);
}

void set_peer_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  g_override_ms = limit ? limit->count() : 0;
}

}  // namespace channels
