// Channel message rows, agent choice, session binding, the stored user turn.
#include "channels/message_store.h"

#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/auto_title.h"

namespace channels::runtime {

Result<std::string> insert_channel_message(const sqlite::Connection& connection, const NewChannelMessage& m) {
  std::string id = ids::new_prefixed_id("channel_message");
  TRY(connection.execute(
      "INSERT INTO channel_messages (id, channel_id, session_id, message_id, external_message_id, direction, "
      "sender_id, sender_name, content, status, error, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12)",
      id, m.channel_id, m.session_id, m.message_id, m.external_message_id, m.direction, m.sender_id, m.sender_name,
      m.content, m.status, m.error, util::now_ms()));
  return id;
}

Status insert_attachment(const sqlite::Connection& connection, const std::string& channel_message_id,
                         const std::vector<SavedChannelAttachment>& attachments) {
  for (const auto& a : attachments) {
    TRY(connection.execute(
        "INSERT INTO channel_message_attachments (id, channel_message_id, kind, file_name, mime_type, size_bytes, "
        "local_path, text_content, status, error, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        ids::new_prefixed_id("channel_attachment"), channel_message_id, a.kind, a.file_name, a.mime_type,
        a.size_bytes, a.local_path, a.text_content, a.status, a.error, util::now_ms()));
  }
  return {};
}

Result<std::string> resolve_agent(const sqlite::Connection& connection, const Channel& channel) {
  if (channel.default_agent_id) {
    auto trimmed = text::trim(*channel.default_agent_id);
    if (!trimmed.empty()) return trimmed;
  }
  auto newest = connection.query_optional("SELECT id FROM agents ORDER BY updated_at DESC LIMIT 1",
                                          [](const sqlite::Statement& s) { return s.column_text(0); });
  if (!newest.ok() || !newest->has_value()) {
    return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(connection), "channels.agentRequired")));
  }
  return **newest;
}

Result<std::string> bind_session(const sqlite::Connection& connection, const Channel& channel,
                                 const std::string& agent_id, const std::string& external_conversation_id,
                                 const std::optional<std::string>& sender_name) {
  if (external_conversation_id.empty()) {
    bool is_zh = i18n::ui_language_is_zh(connection);
    return fail(std::string(i18n::lookup(is_zh, "channels.externalConversationRequired")));
  }
  auto bound = TRY(connection.query_optional(
      "SELECT session_id FROM channel_bindings WHERE channel_id = ?1 AND external_conversation_id = ?2",
      [](const sqlite::Statement& s) { return s.column_text(0); }, channel.id, external_conversation_id));
  if (bound) return *bound;

  int64_t now = util::now_ms();
  std::string session_id = ids::new_prefixed_id("session");
  std::string display = sender_name ? text::trim(*sender_name) : std::string();
  if (display.empty()) display = external_conversation_id;
  std::string title = channel.name + " \u00B7 " + display;

  auto tx = TRY(sqlite::Transaction::begin(connection));
  TRY(connection.execute("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                         session_id, agent_id, title, now, now));
  TRY(connection.execute(
      "INSERT INTO channel_bindings (id, channel_id, external_conversation_id, session_id, agent_id, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      ids::new_prefixed_id("channel_binding"), channel.id, external_conversation_id, session_id, agent_id, now, now));
  TRY(tx.commit());
  return session_id;
}

Result<StoredUserMessage> store_user_message(const sqlite::Connection& connection, const std::string& session_id,
                                             const std::string& channel_message_id, const std::string& content) {
  int64_t now = util::now_ms();
  std::string message_id = ids::new_prefixed_id("message");
  auto tx = TRY(sqlite::Transaction::begin(connection));
  TRY(connection.execute(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', ?3, ?4)", message_id,
      session_id, text::trim(content), now));
  TRY(sessions::apply_auto_title(connection, session_id, content, now));
  TRY(connection.execute("UPDATE channel_messages SET session_id = ?2, message_id = ?3, status = 'success' WHERE id = ?1",
                         channel_message_id, session_id, message_id));
  TRY(tx.commit());
  return StoredUserMessage{message_id, now};
}

}  // namespace channels::runtime
