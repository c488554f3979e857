// The inbound message pipeline.
#include "channels/pipeline.h"

#include "app/app_state.h"
#include "channels/attachments.h"
#include "channels/channel_record.h"
#include "channels/conversation_locks.h"
#include "channels/message_events.h"
#include "channels/message_store.h"
#include "channels/rules.h"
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

/// What steps 6 to 10 leave for the rest of the pipeline.
struct Admission {
  Channel channel;
  std::optional<ChannelProcessResult> early;  // duplicate
  RuleOutcome outcome;
  std::string inbound_id;
};

Result<Admission> admit(AppState& state, const ChannelMessageInput& m, const std::string& message_text,
                        const std::vector<SavedChannelAttachment>& saved, bool is_zh) {
  auto db = TRY(state.db.lock());
  Admission a;
  a.channel = TRY(load_channel_by_id(*db, text::trim(m.channelId)));
  if (!a.channel.enabled) return fail(std::string(i18n::lookup(is_zh, "channels.enableBeforeTest")));
  std::string external_id = opt_trim(m.externalMessageId);
  if (!external_id.empty()) {
    auto existing = TRY(db->query_optional(
        "SELECT id FROM channel_messages WHERE channel_id = ?1 AND direction = 'inbound' AND external_message_id = ?2 "
        "LIMIT 1",
        [](const sqlite::Statement& s) { return s.column_text(0); }, a.channel.id, external_id));
    if (existing) {
      logs::info(kArea, "inbound duplicate ignored: channel=" + a.channel.channel_type + " channel_id=" +
                            a.channel.id + " external_message_id=" + external_id + " existing_message_id=" + *existing);
      a.early = ChannelProcessResult{std::nullopt,
                                     std::string(i18n::lookup(is_zh, "channels.duplicateReply")),
                                     *existing,
                                     std::nullopt,
                                     "ignored",
                                     std::string(i18n::lookup(is_zh, "channels.duplicateReason"))};
      return a;
    }
  }
  auto rules = TRY(parse_rules(a.channel.config_json, is_zh));
  a.outcome = TRY(check_rules(*db, a.channel.id, rules, m, message_text, is_zh));
  NewChannelMessage row{a.channel.id,     std::nullopt,
                        std::nullopt,     m.externalMessageId,
                        "inbound",        m.senderId,
                        m.senderName,     message_text,
                        a.outcome.passed ? "received" : a.outcome.status,
                        a.outcome.passed ? std::string() : a.outcome.reason};
  a.inbound_id = TRY(insert_channel_message(*db, row));
  TRY(insert_attachment(*db, a.inbound_id, saved));
  return a;
}

struct Turn {
  std::string agent_id;
  std::string session_id;
  int64_t created_at = 0;
};

Result<Turn> store_turn(AppState& state, const Admission& a, const ChannelMessageInput& m,
                        const std::string& conversation) {
  auto db = TRY(state.db.lock());
  Turn t;
  t.agent_id = TRY(resolve_agent(*db, a.channel));
  t.session_id = TRY(bind_session(*db, a.channel, t.agent_id, conversation, m.senderName));
  t.created_at = TRY(store_user_message(*db, t.session_id, a.inbound_id, a.outcome.text));
  logs::info(kArea, "inbound accepted: channel=" + a.channel.channel_type + " channel_id=" + a.channel.id +
                        " inbound_message_id=" + a.inbound_id + " session_id=" + t.session_id +
                        " agent_id=" + t.agent_id + " conversation_id=" + conversation +
                        " cleaned_chars=" + std::to_string(text::char_count(a.outcome.text)));
  return t;
}

Result<ChannelProcessResult> record_reply(const app::AppHandle& app, AppState& state, const Admission& a,
                                          const Turn& t, const std::string& conversation,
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
    auto db = TRY(state.db.lock());
    outbound_id = TRY(insert_channel_message(
        *db, NewChannelMessage{a.channel.id, t.session_id, reply_id, std::nullopt, "outbound", std::nullopt,
                               std::string(kProductSenderName), reply, "success", ""}));
  }
  emit_message_event(app, a.channel,
                     {t.session_id, a.inbound_id, outbound_id, conversation, "outbound", "success", reply, std::nullopt});
  logs::info(kArea, "outbound generated: channel=" + a.channel.channel_type + " channel_id=" + a.channel.id +
                        " session_id=" + t.session_id + " inbound_message_id=" + a.inbound_id +
                        " outbound_message_id=" + outbound_id + " reply_chars=" +
                        std::to_string(text::char_count(reply)) + " reply_preview=" + preview_text(reply, kPreviewChars));
  return ChannelProcessResult{t.session_id, reply, a.inbound_id, outbound_id, "success", std::nullopt};
}

Result<ChannelProcessResult> record_failure(const app::AppHandle& app, AppState& state, const Admission& a,
                                            const Turn& t, const std::string& conversation, const std::string& error,
                                            const std::string& failure_label) {
  logs::warn(kArea, "reply generation failed: channel=" + a.channel.channel_type + " channel_id=" + a.channel.id +
                        " session_id=" + t.session_id + " inbound_message_id=" + a.inbound_id + " error=" + error);
  auto db = TRY(state.db.lock());
  auto outbound_id = TRY(insert_channel_message(
      *db, NewChannelMessage{a.channel.id, t.session_id, std::nullopt, std::nullopt, "outbound", std::nullopt,
                             std::string(kProductSenderName), "", "error", error}));
  emit_message_event(app, a.channel,
                     {t.session_id, a.inbound_id, outbound_id, conversation, "outbound", "error", "", error});
  db.release();
  return ChannelProcessResult{t.session_id, failure_label + "\uFF1A" + error, a.inbound_id, outbound_id, "error",
                              error};
}

}  // namespace

ConversationPlace take_conversation_place(const ChannelMessageInput& message) {
  return ConversationPlace(
      conversation_lock(conversation_key(message.channelId, text::trim(message.externalConversationId))));
}

Result<ChannelProcessResult> process_inbound_message(const app::AppHandle& app, AppState& state,
                                                     ChannelMessageInput message, const std::string& failure_label,
                                                     std::optional<ConversationPlace> place) {
  // A place taken on arrival keeps the conversation's order; without one the
  // message lines up when it gets here.
  if (!place) place.emplace(take_conversation_place(message));
  bool is_zh = false;
  {
    auto db = TRY(state.db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
  }
  auto saved = attachments::handle_attachments(state, message, is_zh);
  std::string message_text = build_message_text(message, saved, is_zh);
  if (message_text.empty()) return fail(std::string(i18n::lookup(is_zh, "channels.emptyMessage")));
  log_arrival(message, message_text);

  std::string conversation = text::trim(message.externalConversationId);
  place->wait();

  auto a = TRY(admit(state, message, message_text, saved, is_zh));
  if (a.early) return *a.early;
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
    return ChannelProcessResult{std::nullopt, a.outcome.reason, a.inbound_id, std::nullopt, a.outcome.status,
                                a.outcome.reason};
  }

  auto turn = TRY(store_turn(state, a, message, conversation));
  emit_message_event(app, a.channel,
                     {turn.session_id, a.inbound_id, std::nullopt, conversation, "inbound", "success", message_text,
                      std::nullopt});
  std::string request_id = ids::new_prefixed_id("channel_request");
  auto generated =
      chat::commands::run_generation(app, turn.session_id, a.outcome.text, request_id, state, turn.created_at);
  if (!generated.ok()) return record_failure(app, state, a, turn, conversation, generated.error(), failure_label);
  // A failed generation still stores its failure text as the reply (the
  // local user reads it in the session), but that text names provider
  // addresses and transport errors: it never goes to the outside user, and
  // the outbound row records the failure.
  if (generated->kind == chat::OutcomeKind::Failed) {
    const std::string error = generated->error.value_or(generated->reply);
    return record_failure(app, state, a, turn, conversation, error, failure_label);
  }
  return record_reply(app, state, a, turn, conversation, generated->reply_message, is_zh);
}

}  // namespace channels::runtime
