// Bounds for requests to a model provider. A provider that accepts the
// connection and then goes quiet would otherwise hold its caller for as long
// as the socket stays open; callers that nobody can cancel (scheduled tasks,
// channel replies, background compression) would never finish.
#pragma once

#include <chrono>

namespace chat {

/// Time allowed to open the connection (TCP and TLS).
inline constexpr std::chrono::milliseconds kProviderConnectTimeout{30'000};
/// Longest silence tolerated inside a streamed answer. Any byte (a piece, a
/// keep-alive comment) restarts it, so a long answer that keeps coming is
/// never cut.
inline constexpr std::chrono::milliseconds kStreamIdleTimeout{180'000};
/// Longest wait for a non-streamed answer (summaries, memory documents): the
/// provider writes the whole text before the first byte, so the silence
/// lasts as long as the generation.
inline constexpr std::chrono::milliseconds kCompletionIdleTimeout{300'000};

struct ProviderTimeouts {
  std::chrono::milliseconds connect = kProviderConnectTimeout;
  std::chrono::milliseconds idle = kStreamIdleTimeout;
};

/// The bounds of a non-streamed request.
inline ProviderTimeouts completion_timeouts() {
  return ProviderTimeouts{kProviderConnectTimeout, kCompletionIdleTimeout};
}

}  // namespace chat
