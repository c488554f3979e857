// Session records: the list and single-session queries and their JSON.
#include "sessions/session_record.h"

#include <string_view>

#include "i18n/language.h"
#include "platform/sqlite.h"
#include "sessions/channel_label.h"

namespace sessions {

namespace {

// Only the newest binding of a session is joined, so a session bound to two
// conversations is still listed once; both sender columns read the same
// (newest) inbound message.
constexpr std::string_view kSessionSelect =
    "SELECT sessions.id, sessions.agent_id, agents.name, sessions.title, sessions.workspace_dir, "
    "sessions.created_at, sessions.updated_at, cb.channel_id, c.channel_type, c.name, "
    "cb.external_conversation_id, "
    "(SELECT cm.sender_id FROM channel_messages cm WHERE cm.session_id = sessions.id "
    "AND cm.direction = 'inbound' ORDER BY cm.created_at DESC, cm.rowid DESC LIMIT 1) AS sender_id, "
    "(SELECT cm.sender_name FROM channel_messages cm WHERE cm.session_id = sessions.id "
    "AND cm.direction = 'inbound' ORDER BY cm.created_at DESC, cm.rowid DESC LIMIT 1) AS sender_name "
    "FROM sessions JOIN agents ON agents.id = sessions.agent_id "
    "LEFT JOIN channel_bindings cb ON cb.rowid = (SELECT b.rowid FROM channel_bindings b "
    "WHERE b.session_id = sessions.id ORDER BY b.updated_at DESC, b.rowid DESC LIMIT 1) "
    "LEFT JOIN channels c ON c.id = cb.channel_id";

// Sessions touched in the same millisecond keep a fixed order: the newer row first.
constexpr std::string_view kListOrder = " ORDER BY sessions.updated_at DESC, sessions.rowid DESC";

Result<std::optional<SessionChannelSource>> map_channel_source(const sqlite::Statement& row) {
  if (row.is_null(7)) return std::optional<SessionChannelSource>{};
  SessionChannelSource source;
  source.channel_id = row.column_text(7);
  source.channel_type = TRY(row.checked_text(8));
  source.channel_name = TRY(row.checked_text(9));
  source.external_conversation_id = TRY(row.checked_text(10));
  source.sender_id = row.column_optional_text(11);
  source.sender_name = row.column_optional_text(12);
  return std::optional<SessionChannelSource>(std::move(source));
}

void apply_channel_labels(std::vector<SessionRecord>& records, bool is_zh) {
  for (auto& record : records) {
    if (!record.channel_source) continue;
    auto& source = *record.channel_source;
    source.channel_name = history::channel_display_name(source.channel_type, source.channel_name, is_zh);
  }
}

Result<std::vector<SessionRecord>> run_session_query(const sqlite::Connection& connection, std::string_view sql,
                                                     const std::optional<std::string>& session_id) {
  bool is_zh = i18n::ui_language_is_zh(connection);
  auto stmt = TRY(connection.prepare(sql));
  if (session_id) TRY(stmt.bind(1, *session_id));
  std::vector<SessionRecord> records;
  while (TRY(stmt.step())) records.push_back(TRY(map_session_row(stmt)));
  apply_channel_labels(records, is_zh);
  return records;
}

}  // namespace

Result<SessionRecord> map_session_row(const sqlite::Statement& row) {
  SessionRecord record;
  record.id = TRY(row.checked_text(0));
  record.agent_id = TRY(row.checked_text(1));
  record.agent_name = TRY(row.checked_text(2));
  record.title = TRY(row.checked_text(3));
  record.workspace_dir = row.column_optional_text(4);
  record.created_at = TRY(row.checked_int(5));
  record.updated_at = TRY(row.checked_int(6));
  record.channel_source = TRY(map_channel_source(row));
  return record;
}

Result<std::vector<SessionRecord>> query_sessions(const sqlite::Connection& connection, bool limited) {
  std::string sql(kSessionSelect);
  sql += kListOrder;
  if (limited) sql += " LIMIT " + std::to_string(kSnapshotSessionLimit);
  return run_session_query(connection, sql, std::nullopt);
}

Result<SessionRecord> load_session(const sqlite::Connection& connection, const std::string& session_id) {
  std::string sql(kSessionSelect);
  sql += " WHERE sessions.id = ?1";
  auto records = TRY(run_session_query(connection, sql, session_id));
  if (records.empty()) return fail(sqlite::kNoRows);
  return std::move(records.front());
}

json session_to_json(const SessionRecord& record) {
  json out = json::object();
  out["id"] = record.id;
  out["agentId"] = record.agent_id;
  out["agentName"] = record.agent_name;
  out["title"] = record.title;
  out["workspaceDir"] = jsonx::or_null(record.workspace_dir);
  out["createdAt"] = record.created_at;
  out["updatedAt"] = record.updated_at;
  if (!record.channel_source) {
    out["channelSource"] = nullptr;
    return out;
  }
  const auto& source = *record.channel_source;
  json channel = json::object();
  channel["channelId"] = source.channel_id;
  channel["channelType"] = source.channel_type;
  channel["channelName"] = source.channel_name;
  channel["externalConversationId"] = source.external_conversation_id;
  channel["senderId"] = jsonx::or_null(source.sender_id);
  channel["senderName"] = jsonx::or_null(source.sender_name);
  out["channelSource"] = std::move(channel);
  return out;
}

json serialize_sessions(const std::vector<SessionRecord>& records) {
  json out = json::array();
  for (const auto& record : records) out.push_back(session_to_json(record));
  return out;
}

}  // namespace sessions
