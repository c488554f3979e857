// Computing and writing the context status.
#include "context/status.h"

#include <algorithm>

#include "context/summary.h"
#include "context/window.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/text.h"

namespace context {

namespace {

/// The sentence and decision for the figures, first matching case wins. The
/// percentages written are the thresholds, not the session's own figure.
void decide(bool is_zh, SessionContextStatus& status) {
  status.will_compress = false;
  // Tested before the pending count, so a short session gets this reason even when too little is
  // pending as well.
  if (status.total_messages < kMinDialogueMessages) {
    status.reason = format_status_threshold(is_zh, "context.status.notEnoughMessages", status.total_messages,
                                            kMinDialogueMessages);
    return;
  }
  if (status.pending_compress_messages < kMinPendingMessages) {
    status.reason = format_status_threshold(is_zh, "context.status.notEnoughPending",
                                            status.pending_compress_messages, kMinPendingMessages);
    return;
  }
  // Either condition is enough to go on: a percentage in the after-reply band, or a total that has
  // reached kMessageCountFallback. Both must fall short for the "safe" text, so a session with
  // many small messages still compresses at a low percentage.
  if (status.percent < kAfterReplyPercent && status.total_messages < kMessageCountFallback) {
    status.reason = std::string(i18n::lookup(is_zh, "context.status.safe"));
    return;
  }
  status.will_compress = true;
  // The higher band has to be tested first, because a percentage that reaches it also satisfies
  // the after-reply test and would get the wrong sentence.
  if (status.percent >= kBeforeReplyPercent) {
    status.reason = i18n::format_with_int(is_zh, "context.status.beforeReply", "percent", kBeforeReplyPercent);
  } else if (status.percent >= kAfterReplyPercent) {
    status.reason = i18n::format_with_int(is_zh, "context.status.afterReply", "percent", kAfterReplyPercent);
  } else {
    // Reached only with a percentage below the after-reply band, so the guard above has already
    // shown that the total is at least kMessageCountFallback.
    status.reason = i18n::format_with_int(is_zh, "context.status.messageCount", "count", kMessageCountFallback);
  }
}

}  // namespace

// Fills the two placeholders in two passes. The first pass inserts only a number, so it cannot
// create a second "{minimum}" for the next one to hit.
std::string format_status_threshold(bool is_zh, std::string_view key, int64_t current, int64_t minimum) {
  std::string out = i18n::format_with_int(is_zh, key, "current", current);
  return i18n::replace_placeholder(out, "{minimum}", std::to_string(minimum));
}

Result<SessionContextStatus> compute_context_status(const sqlite::Connection& connection,
                                                    const std::string& session_id) {
  // The summary is loaded first because measure_window takes it as input. These reads open no
  // transaction of their own; get_initial_session_payload calls this inside its snapshot so that
  // the figures match the page it returns.
  auto summary = TRY(summary::load_session_summary(connection, session_id));
  const WindowFigures figures = TRY(measure_window(connection, session_id, summary));
  const bool is_zh = i18n::ui_language_is_zh(connection);

  SessionContextStatus status;
  status.session_id = session_id;
  status.total_messages = figures.total;
  status.recent_message_count = figures.recent;
  status.pending_compress_messages = figures.pending;
  // Taken from the stored record, which accumulates over runs, and not counted from the messages
  // present now.
  status.compressed_messages = summary ? summary->source_message_count : 0;
  // Uses text::char_count and not size(), which would give UTF-8 bytes and make a Chinese summary
  // look about three times as long.
  status.summary_chars = summary ? static_cast<int64_t>(text::char_count(summary->summary)) : 0;
  status.estimated_prompt_chars = figures.estimated_chars;
  status.trigger_chars = kTriggerChars;
  // An estimate can pass the trigger, so a raw 150 is reported as 100. The clamped figure also
  // feeds near_limit and decide, while estimated_prompt_chars keeps the unclamped size.
  status.percent = std::clamp<int64_t>(percent_of_trigger(status.estimated_prompt_chars), 0, 100);
  status.near_limit = status.percent >= kNearLimitPercent;
  // Has to come after the assignments above: it reads the total, the pending count and the
  // percentage from the status and adds will_compress and reason.
  decide(is_zh, status);
  return status;
}

json serialize_status(const SessionContextStatus& status) {
  json out = json::object();
  out["sessionId"] = status.session_id;
  out["estimatedPromptChars"] = status.estimated_prompt_chars;
  out["triggerChars"] = status.trigger_chars;
  out["percent"] = status.percent;
  out["totalMessages"] = status.total_messages;
  out["recentMessageCount"] = status.recent_message_count;
  out["pendingCompressMessages"] = status.pending_compress_messages;
  out["compressedMessages"] = status.compressed_messages;
  out["summaryChars"] = status.summary_chars;
  out["willCompress"] = status.will_compress;
  out["nearLimit"] = status.near_limit;
  out["reason"] = status.reason;
  return out;
}

}  // namespace context
