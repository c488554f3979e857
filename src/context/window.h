// The rules that decide what a session's next request carries: the dialogue
// messages, the recent window kept word for word, the older messages still
// waiting to be merged into the summary, and the size estimate with its
// thresholds. The compression run and the context status share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/summary.h"
#include "platform/result.h"
#include "sessions/message_record.h"

namespace sqlite {
class Connection;
}

namespace context {

using history::ChatMessage;

/// Dialogue messages a session needs before it is considered at all.
inline constexpr int64_t kMinDialogueMessages = 18;
/// The newest messages always kept word for word.
inline constexpr size_t kRecentAlwaysKept = 8;
/// Characters further recent messages may add to the window.
inline constexpr int64_t kRecentWindowCharBudget = 22000;
/// Most messages the recent window ever holds.
inline constexpr size_t kRecentWindowMaxMessages = 20;
/// Pending older messages needed before a run is worth it.
inline constexpr int64_t kMinPendingMessages = 6;
/// Newest messages whose characters the estimate counts.
inline constexpr size_t kEstimateSampleMessages = 24;
/// Estimated characters that count as 100 %.
inline constexpr int64_t kTriggerChars = 36000;
/// Percent at which a compression runs even before a reply.
inline constexpr int64_t kBeforeReplyPercent = 90;
/// Percent at which a compression runs after a reply.
inline constexpr int64_t kAfterReplyPercent = 75;
/// Dialogue messages at which a compression runs after a reply whatever the size.
inline constexpr int64_t kMessageCountFallback = 60;
/// Percent from which the gauge warns.
inline constexpr int64_t kNearLimitPercent = 60;

/// The session's messages of role "user" or "assistant", oldest first
/// (messages of one millisecond in stored order), without extras. Fails with
/// the database's text.
Result<std::vector<ChatMessage>> load_dialogue_messages(const sqlite::Connection& connection,
                                                        const std::string& session_id);

/// What a summary run needs of the dialogue, in the same order: the
/// messages created after `covered` (a summary's covered point) and the
/// newest ones the window can hold. The recent window and the pending
/// messages of this list are those of the whole dialogue, without reading
/// what the summary already covers.
Result<std::vector<ChatMessage>> load_summary_candidates(const sqlite::Connection& connection,
                                                         const std::string& session_id, int64_t covered);

/// estimate_prompt_chars of the whole dialogue, read from its newest
/// messages alone (what the check before a reply needs first).
Result<int64_t> estimate_newest_chars(const sqlite::Connection& connection, const std::string& session_id,
                                      const std::optional<SessionContextSummary>& summary);

/// Messages of the recent window: all when there are at most 8; otherwise the
/// newest 8, then each next older one while the window's characters stay
/// within the budget, never more than 20.
size_t recent_window_size(const std::vector<ChatMessage>& messages);

/// Messages before the recent window.
size_t count_messages_before_recent_window(const std::vector<ChatMessage>& messages);

/// Of the first `older` messages, those created after the covered point.
std::vector<ChatMessage> select_pending_messages(const std::vector<ChatMessage>& messages, size_t older,
                                                 int64_t covered_until_created_at);

/// The covered point of a summary, 0 without one.
int64_t covered_point(const std::optional<SessionContextSummary>& summary);

/// Characters of the newest 24 messages plus those of the summary text.
int64_t estimate_prompt_chars(const std::vector<ChatMessage>& messages,
                              const std::optional<SessionContextSummary>& summary);

/// The estimate as a percentage of the trigger, rounded half away from zero,
/// not capped.
int64_t percent_of_trigger(int64_t chars);

/// The figures the compression check and the context gauge decide by, for a
/// session's dialogue messages and its summary.
struct WindowFigures {
  int64_t total = 0;            // dialogue messages
  int64_t recent = 0;           // of them in the recent window
  int64_t pending = 0;          // older ones created after the summary's covered point
  int64_t estimated_chars = 0;  // estimate_prompt_chars
};

/// The figures as the functions above compute them over the whole dialogue,
/// but read from the newest messages and two counts, so a check before or
/// after every reply costs the same in a long session as in a short one.
/// Fails with the database's text.
Result<WindowFigures> measure_window(const sqlite::Connection& connection, const std::string& session_id,
                                     const std::optional<SessionContextSummary>& summary);

}  // namespace context
