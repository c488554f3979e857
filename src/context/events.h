// The "context_compression" event: a compression run's progress as the page
// receives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/summary.h"
#include "platform/json.h"

class Shell;

namespace context::events {

inline constexpr const char* kContextCompressionEvent = "context_compression";

/// {"sessionId","status","summary","error","detail"} with sorted keys (the
/// nested summary's too): `message` goes to "error" when the status is
/// "failed" and to "detail" otherwise; the summary is null unless given.
sorted_json context_compression_payload(const std::string& session_id, std::string_view status,
                                        const std::optional<SessionContextSummary>& summary,
                                        const std::string& message);

/// Emits the payload; a failure to deliver is the shell's concern.
void emit_context_compression(Shell& shell, const std::string& session_id, std::string_view status,
                              const std::optional<SessionContextSummary>& summary, const std::string& message);

}  // namespace context::events
