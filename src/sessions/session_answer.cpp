// The send commands' answer from one snapshot of the conversation.
#include "sessions/session_answer.h"

#include "app/app_state.h"
#include "db/read_connections.h"
#include "platform/sqlite.h"
#include "sessions/history.h"
#include "sessions/message_record.h"

namespace history {

namespace {

Result<json> read_turn(const sqlite::Connection& connection, const std::string& session_id, const TurnChange& change) {
  // Every read below sees one state of the database.
  auto snapshot = TRY(sqlite::Transaction::begin(connection, "BEGIN DEFERRED"));
  std::vector<ChatMessage> messages;
  for (const auto& id : change.stored) {
    auto message = TRY(connection.query_optional(
        "SELECT id, session_id, role, content, created_at FROM messages WHERE id = ?1 AND session_id = ?2",
        [](const sqlite::Statement& row) { return map_message_row(row); }, id, session_id));
    if (message) messages.push_back(TRY(std::move(*message)));
  }
  TRY(attach_extras(connection, session_id, messages));
  const int64_t users =
      TRY(connection.query_int("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user'", session_id));
  TRY(snapshot.commit());
  json answer = json::object();
  answer["messages"] = messages_to_json_array(messages);
  answer["replacedId"] = change.replaced ? json(*change.replaced) : json(nullptr);
  answer["userMessages"] = users;
  return answer;
}

}  // namespace

Result<json> answer_turn(AppState& state, const std::string& session_id, const TurnChange& change) {
  return db::read_beside(state.db_file, state.db,
                         [&](const sqlite::Connection& connection) { return read_turn(connection, session_id, change); });
}

}  // namespace history
