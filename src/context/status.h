// The context gauge of a session: how many characters its next request would
// carry, how close that is to the compression trigger, how many older
// messages wait to be merged, and a sentence saying whether and when a
// compression is due. Read-only; computed afresh at every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace context {

struct SessionContextStatus {
  std::string session_id;
  int64_t estimated_prompt_chars = 0;
  int64_t trigger_chars = 0;
  int64_t percent = 0;  // 0..100
  int64_t total_messages = 0;
  int64_t recent_message_count = 0;
  int64_t pending_compress_messages = 0;
  int64_t compressed_messages = 0;
  int64_t summary_chars = 0;
  bool will_compress = false;
  bool near_limit = false;
  std::string reason;  // in the interface language
};

/// The status from the stored summary and dialogue messages, with the
/// thresholds of the compression run (not its capability, model or
/// in-progress checks). An unknown session is an empty one. Fails with the
/// database's text. The caller holds the connection.
Result<SessionContextStatus> compute_context_status(const sqlite::Connection& connection,
                                                    const std::string& session_id);

/// The catalogue text of `key` with "{current}" and "{minimum}" filled in.
std::string format_status_threshold(bool is_zh, std::string_view key, int64_t current, int64_t minimum);

/// Every key, in the gauge's order.
json serialize_status(const SessionContextStatus& status);

}  // namespace context
