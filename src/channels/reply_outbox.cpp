// Owed replies: their lines, tries and retries.
#include "channels/reply_outbox.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "app/app_state.h"
#include "channels/message_events.h"
#include "channels/reply_delivery.h"
#include "channels/send_failure.h"
#include "channels/turn_queue.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/sqlite.h"

namespace channels::runtime {

namespace {

constexpr const char* kArea = "channels";

std::atomic<int64_t> g_tries{kReplySendTries};
std::atomic<int64_t> g_first_delay_ms{kFirstRetryDelay.count()};

/// A control character keeps these keys apart from the conversations' own
/// lines and from any conversation id.
std::string reply_line(const std::string& channel_id, const std::string& conversation) {
  return "\x02reply:" + conversation_key(channel_id, conversation);
}

/// The pool that sends `delivery`'s replies: one per platform, so the names
/// stay few.
TurnQueue& send_pool(const Delivery& delivery) {
  const std::string& kind = delivery.kind;
  const bool known = kind == "feishu" || kind == "wechat_work" || kind == "salesmartly";
  return TurnQueue::pool("replies:" + (known ? kind : std::string("other")), kReplySendWorkers);
}

/// The reply lines with a sending queued and not started: one queued
/// sending sends everything its line owes, so another would add nothing
/// but a job.
class QueuedSendings {
 public:
  /// True when `line` had none queued; it has one now.
  bool claim(const std::string& line) {
    std::lock_guard guard(mutex_);
    return lines_.insert(line).second;
  }
  /// The sending of `line` starts: a later reply needs one of its own.
  void release(const std::string& line) {
    std::lock_guard guard(mutex_);
    lines_.erase(line);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> lines_;
};

QueuedSendings& queued_sendings() {
  static QueuedSendings* made = new QueuedSendings();
  return *made;
}

/// What a kept outcome sends: the reply of a turn that made one, else the
/// apology; and the outbound row that records it, when there is one.
struct Outgoing {
  std::optional<std::string> reply;
  std::optional<std::string> outbound_id;
};

std::optional<std::string> member_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Outgoing read_outgoing(const json& outcome) {
  Outgoing out;
  auto result = outcome.find("result");
  if (result == outcome.end() || !result->is_object()) return out;
  out.outbound_id = member_text(*result, "outboundMessageId");
  if (member_text(*result, "status") == "success") out.reply = member_text(*result, "replyContent").value_or("");
  return out;
}

std::string with_values(bool zh, std::string_view key,
                        std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string text(i18n::lookup(zh, key));
  for (const auto& [name, value] : values) {
    std::string placeholder = "{";
    placeholder.append(name).append("}");
    text = i18n::replace_placeholder(text, placeholder, value);
  }
  return text;
}

void drain(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
           const std::string& conversation);

void drain_at(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
              const std::string& conversation, int64_t due) {
  send_pool(delivery).push_at(reply_line(channel_id, conversation), due, [app, delivery, channel_id, conversation] {
    drain(app, delivery, channel_id, conversation);
  });
}

/// Logs `what` and tries the line again later: the database refused a read
/// or a mark, and a reply must not be left waiting for the next start.
void later(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
           const std::string& conversation, const std::string& what) {
  logs::warn(kArea, "channel replies wait: channel_id=" + channel_id + " conversation_id=" + conversation +
                        " error=" + what);
  drain_at(app, delivery, channel_id, conversation, util::now_ms() + g_first_delay_ms.load());
}

void mark_row(const app::AppHandle& app, const std::optional<std::string>& outbound_id, const std::string& status,
              const std::string& error) {
  if (!outbound_id) return;
  auto marked = set_message_status(app, *outbound_id, status, error);
  if (!marked.ok()) logs::warn(kArea, "channel reply status update failed: " + marked.error());
}

/// No more tries: the reply's row says why, the turn is done and failed.
void give_up(const app::AppHandle& app, AppState& state, const OwedReply& owed, const Outgoing& out,
             const std::string& reason) {
  logs::warn(kArea, std::string(adapter_label(owed.delivery)) + (out.reply ? " reply" : " apology") +
                        " not sent: inbound_message_id=" + owed.inbound_id +
                        " outbound_message_id=" + out.outbound_id.value_or("") + " reason=" + reason);
  mark_row(app, out.outbound_id, "error", reason);
  auto db = state.db.lock();
  Status marked = db.ok() ? mark_turn_failed(**db, owed.inbound_id, reason) : Status(fail(db.error()));
  if (!marked.ok()) logs::warn(kArea, "channel reply failure not recorded: " + marked.error());
}

/// Whether a try that failed as `failure` may be made again without showing
/// the reply twice.
bool may_try_again(const Delivery& delivery, SendFailure failure) {
  if (failure == SendFailure::NotTaken) return true;
  return failure == SendFailure::Unknown && drops_repeats(delivery);
}

std::string_view failure_name(SendFailure failure) {
  switch (failure) {
    case SendFailure::NotTaken:
      return "not taken";
    case SendFailure::Refused:
      return "refused";
    case SendFailure::Unknown:
      return "may have arrived";
  }
  return "";
}

/// Sends the owed reply once. True when it is settled (sent or given up) and
/// the next may go; false when it waits for a later try (scheduled here).
bool send_one(const app::AppHandle& app, AppState& state, const OwedReply& owed, bool zh) {
  const Outgoing out = read_outgoing(owed.outcome);
  if (owed.send_crashes > 0 && !drops_repeats(owed.delivery)) {
    give_up(app, state, owed, out, std::string(i18n::lookup(zh, "channels.replyNotResent")));
    return true;
  }
  const int64_t tries = owed.send_attempts + 1;
  SendWatch watch;
  // Recorded before the request that carries the reply leaves: from here a
  // restart must assume the platform may have it.
  watch.leaving = [&state, &owed, tries]() -> Status {
    auto db = TRY(state.db.lock());
    return mark_turn_sending(*db, owed.inbound_id, tries);
  };
  const Status sent = send_reply_or_apology(state, owed.delivery, owed.channel_id, out.reply, &watch);
  const std::string label(adapter_label(owed.delivery));
  const std::string what = out.reply ? " reply" : " apology";
  if (sent.ok()) {
    // The row first: should the program end before the turn is marked, the
    // next start settles the turn as a send cut short, and the row must not
    // go on promising a next try.
    if (out.reply && !owed.last_error.empty()) mark_row(app, out.outbound_id, "success", "");
    {
      auto db = state.db.lock();
      Status marked = db.ok() ? mark_turn_delivered(**db, owed.inbound_id) : Status(fail(db.error()));
      // Left "sending", it is sent again at the next start only where the
      // platform drops the repeat, and given up elsewhere.
      if (!marked.ok()) logs::warn(kArea, "channel reply delivery not recorded: " + marked.error());
    }
    logs::info(kArea, label + what + " sent: inbound_message_id=" + owed.inbound_id +
                          " outbound_message_id=" + out.outbound_id.value_or("") + " try=" + std::to_string(tries));
    return true;
  }
  const int64_t most = std::max<int64_t>(1, g_tries.load());
  const bool again = may_try_again(owed.delivery, watch.failure);
  logs::warn(kArea, label + what + " failed: inbound_message_id=" + owed.inbound_id + " try=" + std::to_string(tries) +
                        " of " + std::to_string(most) + " (" + std::string(failure_name(watch.failure)) +
                        ") error=" + sent.error());
  if (!again || tries >= most) {
    // A reply refused, or perhaps delivered, at its first try reads as the
    // platform's own failure; after earlier tries the count goes with it.
    const std::string reason =
        tries == 1 ? sent.error()
                   : with_values(zh, "channels.replyNotSent", {{"tries", std::to_string(tries)}, {"error", sent.error()}});
    give_up(app, state, owed, out, reason);
    return true;
  }
  const auto wait = retry_delay(tries);
  const int64_t due = util::now_ms() + wait.count();
  {
    // The turn first: it decides what the next start does, and a reply
    // sent later restores the row from the failure kept here.
    auto db = state.db.lock();
    Status marked =
        db.ok() ? mark_turn_pending(**db, owed.inbound_id, tries, due, sent.error()) : Status(fail(db.error()));
    // Left as it was ("sending" when the request left): the next start
    // settles it as it settles a send cut short.
    if (!marked.ok()) logs::warn(kArea, "channel reply retry not recorded: " + marked.error());
  }
  if (out.reply) {
    const int64_t seconds = std::max<int64_t>(1, (wait.count() + 999) / 1000);
    mark_row(app, out.outbound_id, "error",
             with_values(zh, "channels.replyPending",
                         {{"try", std::to_string(tries)}, {"tries", std::to_string(most)},
                          {"seconds", std::to_string(seconds)}, {"error", sent.error()}}));
  }
  drain_at(app, owed.delivery, owed.channel_id, owed.conversation, due);
  return false;
}

/// Sends the conversation's owed replies, oldest first, until none is left
/// or the oldest has to wait for its time.
void drain(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
           const std::string& conversation) {
  auto state = app.state();
  if (!state) return;
  for (;;) {
    std::optional<OwedReply> owed;
    bool zh = false;
    {
      auto db = state->db.lock();
      if (!db.ok()) return later(app, delivery, channel_id, conversation, db.error());
      auto next = next_owed_reply(**db, channel_id, conversation);
      if (!next.ok()) return later(app, delivery, channel_id, conversation, next.error());
      owed = next.take_value();
      zh = i18n::ui_language_is_zh(**db);
    }
    if (!owed) return;
    if (owed->delivery_state == "pending" && owed->next_send_at > util::now_ms()) {
      return drain_at(app, delivery, channel_id, conversation, owed->next_send_at);
    }
    if (!send_one(app, *state, *owed, zh)) return;
  }
}

}  // namespace

void set_reply_retries_for_testing(std::optional<int64_t> tries, std::optional<std::chrono::milliseconds> first_delay) {
  g_tries = tries.value_or(kReplySendTries);
  g_first_delay_ms = first_delay.value_or(kFirstRetryDelay).count();
}

std::chrono::milliseconds retry_delay(int64_t failed_tries) {
  const int64_t doublings = std::clamp<int64_t>(failed_tries - 1, 0, 20);
  return std::chrono::milliseconds(g_first_delay_ms.load() << doublings);
}

void send_owed_replies(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
                       const std::string& conversation) {
  const std::string line = reply_line(channel_id, conversation);
  if (!queued_sendings().claim(line)) return;
  send_pool(delivery).push(line, "", [app, delivery, channel_id, conversation, line] {
    queued_sendings().release(line);
    drain(app, delivery, channel_id, conversation);
  });
}

void queue_refusal(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation,
                   Delivery delivery, std::string error) {
  // Through the conversation's own line first: once the turns queued before
  // it have kept their outcomes (and handed their replies to the reply
  // line), the apology joins the reply line behind them.
  TurnQueue::shared().push(
      conversation_key(channel_id, conversation), channel_id,
      [app, channel_id, conversation, delivery = std::move(delivery), error = std::move(error)] {
        send_pool(delivery).push(reply_line(channel_id, conversation), "", [app, channel_id, delivery, error] {
          auto state = app.state();
          if (!state) return;
          auto sent = send_reply_or_apology(*state, delivery, channel_id, std::nullopt);
          if (!sent.ok()) {
            logs::warn(kArea, std::string(adapter_label(delivery)) + " apology not sent: channel_id=" + channel_id +
                                  " refusal=" + error + " error=" + sent.error());
          }
        });
      });
}

}  // namespace channels::runtime
