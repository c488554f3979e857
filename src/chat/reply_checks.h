// Checks on a decision reply that carries no tool call. Models offered tools
// often answer in prose that only claims an action ("saved the file",
// "searching now…") while nothing ran. Such a reply gets one forced retry per
// loop (the reply and a correcting system message are added and the model
// is asked again); a second one, or a file claim no offered tool could have
// made true, ends the turn with a fixed explanation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request_events.h"
#include "platform/json.h"

namespace chat::tools::call {

/// Reply texts of at most this many characters can be caught as "pending".
inline constexpr size_t kPendingTextMaxChars = 260;

struct SuccessfulToolResult {
  std::string skill_name;
  std::string output;
};

enum class ReplyVerdict { Accept, FileRetry, FileRefusal, ToolRetry, ToolRefusal };

/// A successful result that makes a file claim credible: a file write, an
/// artifact tool whose output shows a saved file, or a browser screenshot.
bool covers_file_claim(const std::vector<SuccessfulToolResult>& results);
/// The lower-cased reply mentions a file and claims to have produced it.
bool claims_file_write(std::string_view lower);
/// The reply names an offered tool and either carries tool mark-up or
/// claims to be acting.
bool is_fake_tool_call(std::string_view lower, std::string_view content, const std::vector<std::string>& offered);
/// A short reply that only says it is about to look something up.
bool is_pending_tool_text(std::string_view lower, std::string_view compact, size_t char_count);

/// The checks in order (file claim, fake call, pending text); the first that
/// fires decides between a retry (while `retry_used` is false) and a refusal.
ReplyVerdict classify_reply(std::string_view content, const std::vector<std::string>& offered,
                            const std::vector<SuccessfulToolResult>& results, bool retry_used);

/// What the loop does next after the checks.
struct CheckOutcome {
  enum class Kind { Accept, Retry, Finish } kind = Kind::Accept;
  std::string reply;  // the refusal text when Finish
};

/// Classifies the reply and carries out the verdict: a retry logs, records
/// a "tool_retry" step, appends the reply and the correcting system message
/// to `messages` and sets `retry_used`; a refusal logs, records an "error"
/// step and emits the refusal text with a done delta.
CheckOutcome check_reply(const RequestEvents& events, bool is_zh, const std::string& content,
                         const std::vector<std::string>& offered, const std::vector<SuccessfulToolResult>& results,
                         bool& retry_used, json& messages);

}  // namespace chat::tools::call
