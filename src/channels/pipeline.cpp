// The inbound message pipeline: intake where a message arrives, its turn on
// the channel pool.
#include "channels/pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app_state.h"
#include "app/generation_registry.h"
#include "channels/attachments.h"
#include "channels/channel_record.h"
#include "channels/message_events.h"
#include "channels/message_store.h"
#include "channels/reply_outbox.h"
#include "channels/rules.h"
#include "channels/turn_queue.h"
#include "chat/generation_run.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace channels::runtime {

namespace {

constexpr const char* kArea = "channels";

std::atomic<size_t> g_max_pending{kMaxPendingPerChannel};
std::atomic<int64_t> g_time_limit_ms{kTurnTimeLimit.count()};

std::string opt_trim(const std::optional<std::string>& value) { return value ? text::trim(*value) : std::string(); }

std::string build_message_text(const ChannelMessageInput& message, const std::vector<SavedChannelAttachment>& saved,
                               bool is_zh) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += "\n\n";
    out += part;
  };
  auto content = text::trim(message.content);
  if (!content.empty()) add(content);
  for (const auto& record : saved) add(attachments::attachment_block(record, is_zh));
  return text::trim(out);
}

void log_arrival(const ChannelMessageInput& m, const std::string& message_text) {
  std::string type = m.conversationType ? text::trim(*m.conversationType) : std::string("private");
  logs::info(kArea, "inbound received: channel_id=" + text::trim(m.channelId) +
                        " conversation_id=" + text::trim(m.externalConversationId) + " conversation_type=" + type +
                        " sender_id=" + opt_trim(m.senderId) + " sender_name=" + opt_trim(m.senderName) +
                        " external_message_id=" + opt_trim(m.externalMessageId) +
                        " content_chars=" + std::to_string(text::char_count(message_text)) +
                        " content_preview=" + preview_text(message_text, kPreviewChars));
}

/// The turns queued or running in this process, and who waits for each
/// one's outcome. Checking for a turn and waiting for it happen under one
/// lock with the turn's settling, so a duplicate either joins the waiters
/// or finds the turn already done in the database.
class InFlight {
 public:
  void track(const std::string& inbound_id, OutcomeWaiter waiter) {
    std::lock_guard guard(mutex_);
    auto& waiters = turns_[inbound_id];
    if (waiter) waiters.push_back(std::move(waiter));
  }
  bool attach(const std::string& inbound_id, OutcomeWaiter waiter) {
    std::lock_guard guard(mutex_);
    auto it = turns_.find(inbound_id);
    if (it == turns_.end()) return false;
    it->second.push_back(std::move(waiter));
    return true;
  }
  void settle(const std::string& inbound_id, const Result<ChannelProcessResult>& outcome) {
    std::vector<OutcomeWaiter> waiters;
    {
      std::lock_guard guard(mutex_);
      auto it = turns_.find(inbound_id);
      if (it == turns_.end()) return;
      waiters = std::move(it->second);
      turns_.erase(it);
    }
    for (auto& waiter : waiters) waiter(outcome);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<OutcomeWaiter>> turns_;
};

InFlight& in_flight() {
  static InFlight* registry = new InFlight();
  return *registry;
}

/// What intake steps 6 to 10 leave for the rest of the intake.
struct Admission {
  Channel channel;
  std::optional<std::string> refusal;              // cannot be taken in; nothing stored
  std::optional<ChannelProcessResult> duplicate;   // seen before; nothing stored
  RuleOutcome outcome;
  std::string inbound_id;
};

/// Channel, duplicate, rules and the rows. The inbound row, its attachment
/// rows and its turn are written in one transaction: a platform told to send
/// again after a failure here must not find a half-kept message that makes
/// its resend a duplicate. Fails (nothing stored) on a database fault.
Result<Admission> admit(AppState& state, const ChannelMessageInput& m, const std::string& message_text,
                        const std::vector<SavedChannelAttachment>& saved, bool is_zh, const std::string& failure_label,
                        const Delivery& delivery) {
  auto db = TRY(state.db.lock());
  Admission a;
  auto channel = load_channel_by_id(*db, text::trim(m.channelId));
  if (!channel.ok()) {
    a.refusal = channel.error();
    return a;
  }
  a.channel = channel.take_value();
  if (!a.channel.enabled) {
    a.refusal = std::string(i18n::lookup(is_zh, "channels.enableBeforeTest"));
    return a;
  }
  std::string external_id = opt_trim(m.externalMessageId);
  if (!external_id.empty()) {
    auto existing = TRY(db->query_optional(
        "SELECT id FROM channel_messages WHERE channel_id = ?1 AND direction = 'inbound' AND external_message_id = ?2 "
        "LIMIT 1",
        [](const sqlite::Statement& s) { return s.column_text(0); }, a.channel.id, external_id));
    if (existing) {
      logs::info(kArea, "inbound duplicate ignored: channel=" + a.channel.channel_type + " channel_id=" +
                            a.channel.id + " external_message_id=" + external_id + " existing_message_id=" + *existing);
      a.duplicate = ChannelProcessResult{std::nullopt,
                                         std::string(i18n::lookup(is_zh, "channels.duplicateReply")),
                                         *existing,
                                         std::nullopt,
                                         "ignored",
                                         std::string(i18n::lookup(is_zh, "channels.duplicateReason"))};
      return a;
    }
  }
  auto rules = parse_rules(a.channel.config_json, is_zh);
  if (!rules.ok()) {
    a.refusal = rules.error();
    return a;
  }
  a.outcome = TRY(check_rules(*db, a.channel.id, *rules, m, message_text, is_zh));
  NewChannelMessage row{a.channel.id,     std::nullopt,
                        std::nullopt,     m.externalMessageId,
                        "inbound",        m.senderId,
                        m.senderName,     message_text,
                        a.outcome.passed ? "received" : a.outcome.status,
                        a.outcome.passed ? std::string() : a.outcome.reason};
  auto transaction = TRY(sqlite::Transaction::begin(*db, "BEGIN IMMEDIATE"));
  a.inbound_id = TRY(insert_channel_message(*db, row));
  TRY(insert_attachment(*db, a.inbound_id, saved));
  if (a.outcome.passed) {
    StoredTurn turn;
    turn.inbound_id = a.inbound_id;
    turn.channel_id = a.channel.id;
    turn.conversation = text::trim(m.externalConversationId);
    turn.content = a.outcome.text;
    turn.failure_label = failure_label;
    turn.delivery = delivery;
    TRY(insert_turn(*db, turn));
  }
  TRY(transaction.commit());
  return a;
}

// ---- the turn ----------------------------------------------------------------

/// Cancels a turn's generation when it outlives the time limit.
class TurnDeadline {
 public:
  TurnDeadline(const std::string& request_id, std::chrono::milliseconds limit)
      : thread_([this, request_id, limit] {
          std::unique_lock guard(mutex_);
          if (ended_.wait_for(guard, limit, [this] { return done_; })) return;
          fired_ = true;
          guard.unlock();
          (void)chat::cancel_generation(request_id);
        }) {}
  ~TurnDeadline() { (void)stop(); }
  TurnDeadline(const TurnDeadline&) = delete;
  TurnDeadline& operator=(const TurnDeadline&) = delete;

  /// Ends the watch; true when the limit was reached first.
  bool stop() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

struct InboundRow {
  std::string status;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> sender_name;
  std::string content;
};

struct Turn {
  std::string session_id;
  chat::commands::UserTurn message;  // the user message the turn answers
};

/// Steps 13 and 14: agent, session and user message, then the acceptance
/// line.
Result<Turn> store_turn(AppState& state, const Channel& channel, const StoredTurn& stored,
                        const std::optional<std::string>& sender_name) {
  auto db = TRY(state.db.lock());
  Turn t;
  const std::string agent_id = TRY(resolve_agent(*db, channel));
  t.session_id = TRY(bind_session(*db, channel, agent_id, stored.conversation, sender_name));
  auto message = TRY(store_user_message(*db, t.session_id, stored.inbound_id, stored.content));
  t.message = chat::commands::UserTurn{message.id, text::trim(stored.content), message.created_at};
  logs::info(kArea, "inbound accepted: channel=" + channel.channel_type + " channel_id=" + channel.id +
                        " inbound_message_id=" + stored.inbound_id + " session_id=" + t.session_id +
                        " agent_id=" + agent_id + " conversation_id=" + stored.conversation +
                        " cleaned_chars=" + std::to_string(text::char_count(stored.content)));
  return t;
}

/// A turn cut short after its user message was stored goes on from that
/// message instead of storing it twice.
Result<Turn> resumed_turn(AppState& state, const std::string& session_id, const std::string& message_id) {
  auto db = TRY(state.db.lock());
  Turn t;
  t.session_id = session_id;
  t.message = TRY(db->query_row(
      "SELECT content, created_at FROM messages WHERE id = ?1",
      [&](const sqlite::Statement& s) { return chat::commands::UserTurn{message_id, s.column_text(0), s.column_int(1)}; },
      message_id));
  return t;
}

Result<ChannelProcessResult> record_reply(const app::AppHandle& app, AppState& state, const Channel& channel,
                                          const StoredTurn& stored, const Turn& t,
                                          const history::ChatMessage& stored_reply, bool is_zh) {
  // The reply this turn stored, not whatever reply of the session is newest:
  // a reply written meanwhile from the page belongs to another request.
  std::string reply = stored_reply.content;
  std::optional<std::string> reply_id = stored_reply.id;
  if (reply_id->empty()) {
    reply = std::string(i18n::lookup(is_zh, "channels.emptyReply"));
    reply_id.reset();
  }
  std::string outbound_id;
  {
    // One unit: a turn resumed after a crash finds its outbound row exactly
    // when it was recorded, and never records a second one.
    auto db = TRY(state.db.lock());
    auto transaction = TRY(sqlite::Transaction::begin(*db));
    outbound_id = TRY(insert_channel_message(
        *db, NewChannelMessage{channel.id, t.session_id, reply_id, std::nullopt, "outbound", std::nullopt,
                               std::string(kProductSenderName), reply, "success", ""}));
    TRY(set_turn_outbound(*db, stored.inbound_id, outbound_id));
    TRY(transaction.commit());
  }
  emit_message_event(app, channel,
                     {t.session_id, stored.inbound_id, outbound_id, stored.conversation, "outbound", "success", reply,
                      std::nullopt});
  logs::info(kArea, "outbound generated: channel=" + channel.channel_type + " channel_id=" + channel.id +
                        " session_id=" + t.session_id + " inbound_message_id=" + stored.inbound_id +
                        " outbound_message_id=" + outbound_id + " reply_chars=" +
                        std::to_string(text::char_count(reply)) + " reply_preview=" + preview_text(reply, kPreviewChars));
  return ChannelProcessResult{t.session_id, reply, stored.inbound_id, outbound_id, "success", std::nullopt};
}

Result<ChannelProcessResult> record_failure(const app::AppHandle& app, AppState& state, const Channel& channel,
                                            const StoredTurn& stored, const Turn& t, const std::string& error) {
  logs::warn(kArea, "reply generation failed: channel=" + channel.channel_type + " channel_id=" + channel.id +
                        " session_id=" + t.session_id + " inbound_message_id=" + stored.inbound_id + " error=" + error);
  auto db = TRY(state.db.lock());
  std::string outbound_id;
  {
    auto transaction = TRY(sqlite::Transaction::begin(*db));
    outbound_id = TRY(insert_channel_message(
        *db, NewChannelMessage{channel.id, t.session_id, std::nullopt, std::nullopt, "outbound", std::nullopt,
                               std::string(kProductSenderName), "", "error", error}));
    TRY(set_turn_outbound(*db, stored.inbound_id, outbound_id));
    TRY(transaction.commit());
  }
  emit_message_event(app, channel,
                     {t.session_id, stored.inbound_id, outbound_id, stored.conversation, "outbound", "error", "", error});
  db.release();
  return ChannelProcessResult{t.session_id, stored.failure_label + "\uFF1A" + error, stored.inbound_id, outbound_id,
                              "error", error};
}

/// The reply a turn recorded before the last run ended, answered again
/// without generating another.
Result<ChannelProcessResult> recorded_reply(AppState& state, const StoredTurn& stored, const Turn& t) {
  auto db = TRY(state.db.lock());
  auto row = TRY(db->query_row(
      "SELECT status, content, error FROM channel_messages WHERE id = ?1",
      [](const sqlite::Statement& s) { return std::array<std::string, 3>{s.column_text(0), s.column_text(1), s.column_text(2)}; },
      *stored.outbound_id));
  if (row[0] == "success") {
    return ChannelProcessResult{t.session_id, row[1], stored.inbound_id, stored.outbound_id, "success", std::nullopt};
  }
  return ChannelProcessResult{t.session_id, stored.failure_label + "\uFF1A" + row[2], stored.inbound_id,
                              stored.outbound_id, "error", row[2]};
}

/// A turn started as often as allowed and still not done: the program
/// ended while answering it every time, so it is answered as abandoned
/// rather than run again.
Result<ChannelProcessResult> abandon(const app::AppHandle& app, const StoredTurn& stored, bool is_zh) {
  const std::string reason(i18n::lookup(is_zh, "channels.turnAbandoned"));
  logs::warn(kArea, "channel turn abandoned: inbound_message_id=" + stored.inbound_id +
                        " channel_id=" + stored.channel_id + " conversation_id=" + stored.conversation);
  auto marked = update_message_status(app, stored.inbound_id, reason);
  if (!marked.ok()) logs::warn(kArea, "channel turn abandon status failed: " + marked.error());
  return fail(reason);
}

/// Steps 13 to 18 for one stored turn.
Result<ChannelProcessResult> answer_turn(const app::AppHandle& app, AppState& state, const StoredTurn& stored) {
  bool is_zh = false;
  // Runs that the program's end cut short: the turns still waiting in line
  // then were never started and count none.
  const bool abandoned = !stored.outbound_id && stored.attempts >= kTurnStarts;
  Channel channel;
  InboundRow row;
  {
    auto db = TRY(state.db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
    // Only a run that generates counts: one whose reply is already recorded
    // goes on from it, and a restart during it proves nothing against the
    // message.
    if (!stored.outbound_id && !abandoned) TRY(count_turn_start(*db, stored.inbound_id));
    channel = TRY(load_channel_by_id(*db, stored.channel_id));
    row = TRY(db->query_row(
        "SELECT status, session_id, message_id, sender_name, content FROM channel_messages WHERE id = ?1",
        [](const sqlite::Statement& s) {
          return InboundRow{s.column_text(0), s.column_optional_text(1), s.column_optional_text(2),
                            s.column_optional_text(3), s.column_text(4)};
        },
        stored.inbound_id));
  }
  if (abandoned) return abandon(app, stored, is_zh);

  Turn t;
  if (row.status == "success" && row.session_id && row.message_id) {
    t = TRY(resumed_turn(state, *row.session_id, *row.message_id));
  } else {
    t = TRY(store_turn(state, channel, stored, row.sender_name));
    emit_message_event(app, channel,
                       {t.session_id, stored.inbound_id, std::nullopt, stored.conversation, "inbound", "success",
                        row.content, std::nullopt});
  }
  if (stored.outbound_id) return recorded_reply(state, stored, t);

  const std::string request_id = ids::new_prefixed_id("channel_request");
  const std::chrono::milliseconds limit(g_time_limit_ms.load());
  TurnDeadline deadline(request_id, limit);
  // The sender is a stranger to this computer: the turn gets the tools of a
  // channel turn, whatever the agent may do for its local user.
  chat::GenerationOptions options;
  options.origin = chat::TurnOrigin::Channel;
  auto generated = chat::commands::answer_user_message(app, state, t.session_id, t.message, request_id, options);
  const bool timed_out = deadline.stop();
  if (!generated.ok()) return record_failure(app, state, channel, stored, t, generated.error());
  if (timed_out) {
    const int64_t minutes = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::minutes>(limit).count());
    return record_failure(app, state, channel, stored, t,
                          i18n::format_with_int(is_zh, "channels.replyTimedOut", "minutes", minutes));
  }
  // A failed generation still stores its failure text as the reply (the
  // local user reads it in the session), but that text names provider
  // addresses and transport errors: it never goes to the outside user, and
  // the outbound row records the failure.
  if (generated->kind == chat::OutcomeKind::Failed) {
    const std::string error = generated->error.value_or(generated->reply);
    return record_failure(app, state, channel, stored, t, error);
  }
  return record_reply(app, state, channel, stored, t, generated->reply_message, is_zh);
}

json outcome_json(const Result<ChannelProcessResult>& outcome) {
  if (!outcome.ok()) return json{{"error", outcome.error()}};
  return json{{"result", write_process_result_json(*outcome)}};
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Result<ChannelProcessResult>> read_outcome(const json& stored) {
  if (auto error = optional_text(stored, "error")) return Result<ChannelProcessResult>(fail(*error));
  auto it = stored.find("result");
  if (it == stored.end() || !it->is_object()) return std::nullopt;
  const json& r = *it;
  auto reply = optional_text(r, "replyContent");
  auto inbound = optional_text(r, "inboundMessageId");
  auto status = optional_text(r, "status");
  if (!reply || !inbound || !status) return std::nullopt;
  return Result<ChannelProcessResult>(ChannelProcessResult{optional_text(r, "sessionId"), *reply, *inbound,
                                                           optional_text(r, "outboundMessageId"), *status,
                                                           optional_text(r, "reason")});
}

/// Keeps the outcome before anyone hears of it: a reply owed to a platform
/// is sent from what is kept here, once, whatever restarts come between.
/// False when it could not be kept.
bool keep_outcome(AppState& state, const StoredTurn& stored, const Result<ChannelProcessResult>& outcome) {
  auto db = state.db.lock();
  Status kept = db.ok() ? mark_turn_answered(**db, stored.inbound_id, outcome_json(outcome),
                                             stored.delivery.kind == "caller")
                        : Status(fail(db.error()));
  if (kept.ok()) return true;
  // The turn stays "received" and is taken up again at the next start (from
  // its recorded reply, when it has one).
  logs::warn(kArea, "channel turn outcome not kept: inbound_message_id=" + stored.inbound_id + " error=" + kept.error());
  return false;
}

void run_turn(const app::AppHandle& app, const StoredTurn& stored) {
  Result<ChannelProcessResult> outcome = fail("the application state is not ready");
  if (auto state = app.state()) {
    outcome = answer_turn(app, *state, stored);
    if (!outcome.ok()) {
      logs::warn(kArea, "channel turn failed: inbound_message_id=" + stored.inbound_id + " error=" + outcome.error());
    }
    // The reply leaves on the conversation's reply line, so this line goes
    // on to the next message while it is sent (and, should the platform
    // refuse it, while it waits for its next try).
    if (keep_outcome(*state, stored, outcome) && stored.delivery.kind != "caller") {
      send_owed_replies(app, stored.delivery, stored.channel_id, stored.conversation);
    }
  }
  in_flight().settle(stored.inbound_id, outcome);
}

void queue_turn(const app::AppHandle& app, StoredTurn stored, OutcomeWaiter waiter) {
  in_flight().track(stored.inbound_id, std::move(waiter));
  const std::string key = conversation_key(stored.channel_id, stored.conversation);
  const std::string channel_id = stored.channel_id;
  TurnQueue::shared().push(key, channel_id, [app, stored = std::move(stored)] { run_turn(app, stored); });
}

}  // namespace

void set_turn_limits_for_testing(std::optional<size_t> max_pending, std::optional<std::chrono::milliseconds> time_limit) {
  g_max_pending = max_pending.value_or(kMaxPendingPerChannel);
  g_time_limit_ms = time_limit.value_or(kTurnTimeLimit).count();
}

Intake take_in(const app::AppHandle& app, AppState& state, ChannelMessageInput message,
               const std::string& failure_label, Delivery delivery, OutcomeWaiter waiter) {
  Intake intake;
  auto ending = [&intake](Intake::Kind kind, std::string text) {
    intake.kind = kind;
    intake.error = std::move(text);
    return intake;
  };
  bool is_zh = false;
  const std::string channel_id = text::trim(message.channelId);
  // Turns kept and not done: waiting, running, or owing a reply to a
  // platform that is slow to take it.
  int64_t unfinished = 0;
  {
    auto db = state.db.lock();
    if (!db.ok()) return ending(Intake::Kind::NotStored, db.error());
    is_zh = i18n::ui_language_is_zh(**db);
    auto counted = count_unfinished_turns(**db, channel_id);
    if (!counted.ok()) return ending(Intake::Kind::NotStored, counted.error());
    unfinished = *counted;
  }
  // Before anything costly: a full line refuses the message as it is.
  const size_t pending = std::max(TurnQueue::shared().pending(channel_id), static_cast<size_t>(unfinished));
  if (pending >= g_max_pending.load()) {
    logs::warn(kArea, "inbound refused, channel busy: channel_id=" + channel_id +
                          " pending=" + std::to_string(pending));
    return ending(Intake::Kind::Busy, std::string(i18n::lookup(is_zh, "channels.busy")));
  }
  auto saved = attachments::handle_attachments(state, message, is_zh);
  std::string message_text = build_message_text(message, saved, is_zh);
  if (message_text.empty()) return ending(Intake::Kind::Refused, std::string(i18n::lookup(is_zh, "channels.emptyMessage")));
  log_arrival(message, message_text);

  const std::string conversation = text::trim(message.externalConversationId);
  auto admitted = admit(state, message, message_text, saved, is_zh, failure_label, delivery);
  if (!admitted.ok()) {
    logs::warn(kArea, "inbound not stored: channel_id=" + channel_id + " conversation_id=" + conversation +
                          " error=" + admitted.error());
    return ending(Intake::Kind::NotStored, admitted.error());
  }
  Admission& a = *admitted;
  if (a.refusal) return ending(Intake::Kind::Refused, *a.refusal);
  if (a.duplicate) {
    intake.kind = Intake::Kind::Settled;
    intake.duplicate = true;
    intake.inbound_id = a.duplicate->inboundMessageId;
    intake.result = std::move(a.duplicate);
    return intake;
  }
  intake.inbound_id = a.inbound_id;
  emit_message_event(app, a.channel,
                     {std::nullopt, a.inbound_id, std::nullopt, conversation, "inbound", "received", message_text,
                      std::nullopt});
  if (!a.outcome.passed) {
    logs::info(kArea, "inbound blocked: channel=" + a.channel.channel_type + " channel_id=" + a.channel.id +
                          " status=" + a.outcome.status + " conversation_id=" + conversation +
                          " reason=" + a.outcome.reason);
    emit_message_event(app, a.channel,
                       {std::nullopt, a.inbound_id, std::nullopt, conversation, "inbound", a.outcome.status,
                        message_text, a.outcome.reason});
    intake.kind = Intake::Kind::Settled;
    intake.result = ChannelProcessResult{std::nullopt, a.outcome.reason, a.inbound_id, std::nullopt, a.outcome.status,
                                         a.outcome.reason};
    return intake;
  }
  StoredTurn stored;
  stored.inbound_id = a.inbound_id;
  stored.channel_id = a.channel.id;
  stored.conversation = conversation;
  stored.content = a.outcome.text;
  stored.failure_label = failure_label;
  stored.delivery = std::move(delivery);
  queue_turn(app, std::move(stored), std::move(waiter));
  intake.kind = Intake::Kind::Queued;
  return intake;
}

Result<ChannelProcessResult> process_inbound_message(const app::AppHandle& app, AppState& state,
                                                     ChannelMessageInput message, const std::string& failure_label) {
  auto promise = std::make_shared<std::promise<Result<ChannelProcessResult>>>();
  auto answer = promise->get_future();
  Intake intake = take_in(app, state, std::move(message), failure_label, Delivery{},
                          [promise](const Result<ChannelProcessResult>& outcome) { promise->set_value(outcome); });
  switch (intake.kind) {
    case Intake::Kind::Queued:
      return answer.get();
    case Intake::Kind::Settled:
      return *intake.result;
    default:
      return fail(intake.error);
  }
}

bool await_turn(const std::string& inbound_id, OutcomeWaiter waiter) {
  return in_flight().attach(inbound_id, std::move(waiter));
}

std::optional<Result<ChannelProcessResult>> stored_outcome(AppState& state, const std::string& inbound_id) {
  auto db = state.db.lock();
  if (!db.ok()) return std::nullopt;
  auto stored = load_turn_outcome(**db, inbound_id);
  if (!stored.ok() || !stored->has_value()) return std::nullopt;
  return read_outcome(**stored);
}

void resume_turns(const app::AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  std::vector<StoredTurn> turns;
  int64_t interrupted = 0;
  {
    auto db = state->db.lock();
    if (!db.ok()) {
      logs::warn(kArea, "channel turns not resumed: " + db.error());
      return;
    }
    auto reclaimed = reclaim_interrupted_sends(**db);
    auto loaded = reclaimed.ok() ? load_queued_turns(**db) : Result<std::vector<StoredTurn>>(fail(reclaimed.error()));
    if (!loaded.ok()) {
      logs::warn(kArea, "channel turns not resumed: " + loaded.error());
      return;
    }
    interrupted = *reclaimed;
    turns = loaded.take_value();
  }
  if (turns.empty()) return;
  std::map<std::pair<std::string, std::string>, Delivery> owing;
  size_t to_run = 0;
  for (auto& stored : turns) {
    if (stored.delivery_state != "received") {
      owing.emplace(std::make_pair(stored.channel_id, stored.conversation), stored.delivery);
      continue;
    }
    ++to_run;
    queue_turn(app, std::move(stored), {});
  }
  logs::info(kArea, "resuming channel turns: count=" + std::to_string(to_run) + " replies_owed=" +
                        std::to_string(turns.size() - to_run) + " sends_cut_short=" + std::to_string(interrupted));
  for (const auto& [line, delivery] : owing) send_owed_replies(app, delivery, line.first, line.second);
}

}  // namespace channels::runtime
