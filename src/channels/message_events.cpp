// The channel message event and the failed-status update.
#include "channels/message_events.h"

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/json.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace channels::runtime {

namespace {

struct ReloadedRow {
  std::string id, channel_id, channel_type;
  std::optional<std::string> session_id, external_conversation_id;
  std::string direction, status, content, error;
};

json payload_of(const ReloadedRow& row) {
  bool inbound = row.direction == "inbound";
  bool outbound = row.direction == "outbound";
  return json{{"channelId", row.channel_id},
              {"channelType", row.channel_type},
              {"sessionId", jsonx::or_null(row.session_id)},
              {"inboundMessageId", inbound ? json(row.id) : json(nullptr)},
              {"outboundMessageId", outbound ? json(row.id) : json(nullptr)},
              {"externalConversationId", row.external_conversation_id.value_or("")},
              {"direction", row.direction},
              {"status", row.status},
              {"contentPreview", preview_text(row.content, kPreviewChars)},
              {"error", row.error.empty() ? json(nullptr) : json(row.error)}};
}

}  // namespace

std::string preview_text(std::string_view text, size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return text::take_chars(text, limit) + "...";
}

void emit_message_event(const app::AppHandle& app, const Channel& channel, const MessageEvent& e) {
  json payload{{"channelId", channel.id},
               {"channelType", channel.channel_type},
               {"sessionId", jsonx::or_null(e.session_id)},
               {"inboundMessageId", jsonx::or_null(e.inbound_message_id)},
               {"outboundMessageId", jsonx::or_null(e.outbound_message_id)},
               {"externalConversationId", e.external_conversation_id},
               {"direction", e.direction},
               {"status", e.status},
               {"contentPreview", preview_text(e.content, kPreviewChars)},
               {"error", jsonx::or_null(e.error)}};
  try {
    app.shell().emit(std::string(kChannelMessageEvent), payload);
  } catch (const std::exception& ex) {
    logs::warn("channels", std::string("emit channel message event failed: ") + ex.what());
  }
}

Status update_message_status(const app::AppHandle& app, const std::string& channel_message_id,
                             const std::string& error_text) {
  return set_message_status(app, channel_message_id, "error", error_text);
}

Status set_message_status(const app::AppHandle& app, const std::string& channel_message_id, const std::string& status,
                          const std::string& error_text) {
  auto state = app.state();
  if (!state) return fail("state not managed");
  {
    auto db = TRY(state->db.lock());
    auto changed = TRY(db->execute("UPDATE channel_messages SET status = ?2, error = ?3 WHERE id = ?1",
                                   channel_message_id, status, error_text));
    if (changed == 0) {
      return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(*db), "channels.messageUpdateMissing")));
    }
  }
  Result<ReloadedRow> row = fail("");
  {
    auto db = state->db.lock();
    if (!db.ok()) return {};
    row = db.value()->query_row(
        "SELECT cm.id, cm.channel_id, c.channel_type, cm.session_id, cb.external_conversation_id, cm.direction, "
        "cm.status, cm.content, cm.error FROM channel_messages cm JOIN channels c ON c.id = cm.channel_id LEFT JOIN "
        "channel_bindings cb ON cb.channel_id = cm.channel_id AND cb.session_id = cm.session_id WHERE cm.id = ?1",
        [](const sqlite::Statement& s) {
          return ReloadedRow{s.column_text(0), s.column_text(1), s.column_text(2),
                             s.column_optional_text(3), s.column_optional_text(4), s.column_text(5),
                             s.column_text(6), s.column_text(7), s.column_text(8)};
        },
        channel_message_id);
  }
  if (!row.ok()) {
    logs::warn("channels", "load channel message update failed: " + row.error());
    return {};
  }
  try {
    app.shell().emit(std::string(kChannelMessageEvent), payload_of(row.value()));
  } catch (const std::exception& ex) {
    logs::warn("channels", std::string("emit channel message update failed: ") + ex.what());
  }
  return {};
}

}  // namespace channels::runtime
