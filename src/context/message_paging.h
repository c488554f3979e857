// Opening a session in the chat view without loading it whole: the initial
// payload (newest messages, summary, context status, whether older messages
// exist) and the pages further back as the user scrolls up.
//
// A page boundary is a creation time. Messages that share the oldest time of
// a page all join that page, so asking for the page before that time neither
// skips nor repeats one; a page may therefore hold more than its limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace history {

/// Messages of the initial payload and of a page without a limit.
inline constexpr int64_t kDefaultPageSize = 10;

/// The command "list_messages_before": {"messages","hasMore"} for the
/// messages older than `before_created_at`, at most `limit` (10 when absent,
/// 1 when 0) plus those sharing the page's oldest time, oldest first, with
/// all extras. Fails with the lock's or the database's text.
Result<json> list_messages_before(AppState& state, const std::string& session_id, int64_t before_created_at,
                                  std::optional<uint64_t> limit);

/// The command "get_initial_session_payload": {"messages","summary","status",
/// "hasMoreMessages"}, read under one hold of the lock. The id is used as
/// sent; an unknown one answers an empty session. Fails with the lock's or the
/// database's text; nothing partial is answered.
/// `wanted` is asked between the steps: once it says false the read stops
/// and fails with app::kNotWanted (the page left the conversation; a long
/// one held the one it opened next).
Result<json> get_initial_session_payload(AppState& state, const std::string& session_id,
                                         const std::function<bool()>& wanted = {});

}  // namespace history
