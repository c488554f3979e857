// The send commands' answer is what the turn stored, each message exactly as
// a fresh load of the conversation gives it, read beside the shared lock.
#include "sessions/session_answer.h"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sessions/history.h"
#include "sessions/session_db.h"

namespace {

using testdb::SessionDb;

class SessionAnswer : public ::testing::Test {
 protected:
  /// The session's messages as a fresh load under the shared lock gives them.
  json loaded() {
    auto conn = db.state().db.lock();
    auto messages = history::load_session_messages(*conn.value(), session);
    EXPECT_TRUE(messages.ok()) << messages.error();
    return messages.ok() ? history::messages_to_json_array(messages.value()) : json::array();
  }

  json answered(const history::TurnChange& change) {
    auto answer = history::answer_turn(db.state(), session, change);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : json(nullptr);
  }

  /// A reply with one stored step, as the engine stores them.
  std::string add_reply(const std::string& content, int64_t at) {
    std::string id = db.add_message(session, "assistant", content, at);
    db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, detail, status, "
            "started_at, finished_at, latency_ms, sequence, created_at, updated_at) "
            "VALUES (?1, ?2, 'r', ?3, 'model_request', 'stored label', NULL, 'done', 100, 110, 10, 1, 100, 100)",
            ids::new_prefixed_id("run_step"), session, id);
    return id;
  }

  SessionDb db;
  std::string agent = db.add_agent("Helper");
  std::string session = db.add_session(agent);
};

TEST_F(SessionAnswer, CarriesTheTurnsMessagesAsTheHistoryGivesThemAndNothingElse) {
  db.add_message(session, "user", "first", 100);
  const std::string replaced = add_reply(std::string(1 << 20, 'x'), 200);
  const std::string question = db.add_message(session, "user", "second \"quoted\" \u4f60\u597d", 300);
  const auto file = db.make_file("attached/notes.txt");
  db.exec("INSERT INTO message_attachments (id, message_id, session_id, source, kind, file_name, mime_type, "
          "size_bytes, text_content, status, error, created_at, local_path) VALUES ('att_1', ?1, ?2, "
          "'picker', 'text', 'notes.txt', 'text/plain', 1, 'x', 'ready', '', 250, ?3)",
          question, session, file.string());
  const std::string reply = add_reply("second reply", 400);
  const json whole = loaded();
  ASSERT_EQ(whole.size(), 4u);

  // A send: the question and the reply, with the file and the steps.
  const json sent = answered({{question, reply}, std::nullopt});
  EXPECT_EQ(sent["messages"], json::array({whole[2], whole[3]}));
  EXPECT_EQ(sent["messages"][0]["attachments"].size(), 1u);
  EXPECT_FALSE(sent["messages"][1]["runSteps"].empty());
  EXPECT_TRUE(sent["replacedId"].is_null());
  EXPECT_EQ(sent["userMessages"], 2);
  // The earlier megabyte reply is not sent again.
  EXPECT_LT(jsonx::dump(sent).size(), size_t{4096});

  // A regeneration: the new reply, and the one it took away.
  db.exec("DELETE FROM messages WHERE id = ?1", replaced);
  const json again = answered({{reply}, replaced});
  EXPECT_EQ(again["messages"], json::array({whole[3]}));
  EXPECT_EQ(again["replacedId"], replaced);

  // A message gone meanwhile (its conversation deleted) is left out.
  db.exec("DELETE FROM messages WHERE id = ?1", reply);
  EXPECT_EQ(answered({{question, reply}, std::nullopt})["messages"].size(), 1u);
}

TEST_F(SessionAnswer, IsReadWithoutTheSharedConnectionsLock) {
  const std::string question = db.add_message(session, "user", "question", 100);
  const std::string reply = add_reply("reply", 200);
  const json expected = loaded();
  // This thread holds the lock; an answer that wanted it would never come.
  auto held = db.state().db.lock();
  ASSERT_TRUE(held.ok());
  auto answer = history::answer_turn(db.state(), session, {{question, reply}, std::nullopt});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["messages"], expected);
}

// A turn's answer reads the turn's extras, not the conversation's: the
// work SQLite does for it (its virtual-machine steps, which grow with every
// row a statement looks at) is about the same after ten thousand messages,
// every one with its steps, tool calls and files, as after ten.
TEST_F(SessionAnswer, ATurnsExtrasCostTheTurnNotTheConversation) {
  db.add_skill("search");
  const std::string channel = db.add_channel("qq", "QQ");
  // `turns` earlier turns, each a question with a file and a reply with a
  // stored step and two tool calls (one naming its reply, one, as older
  // rows do, naming none), then the turn being answered.
  auto steps_for_last_turn = [&](int64_t turns) {
    const std::string s = db.add_session(agent);
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
INSERT INTO messages (id, session_id, role, content, created_at)
  SELECT ?1 || 'u' || i, ?1, 'user', 'question', i * 10 FROM n
  UNION ALL SELECT ?1 || 'a' || i, ?1, 'assistant', 'answer', i * 10 + 5 FROM n)sql",
            s, turns + 1);
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
INSERT INTO message_attachments (id, message_id, session_id, file_name, status, created_at)
  SELECT ?1 || 'f' || i, ?1 || 'u' || i, ?1, 'notes.txt', 'sent', i * 10 FROM n)sql",
            s, turns + 1);
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, status, started_at,
  sequence, created_at, updated_at)
  SELECT ?1 || 's' || i, ?1, 'r', ?1 || 'a' || i, 'model_request', 'l', 'done', i, 1, i, i FROM n WHERE i <= ?3)sql",
            s, turns + 1, turns);
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
INSERT INTO skill_invocations (id, session_id, message_id, skill_id, skill_name, created_at)
  SELECT ?1 || 'k' || i, ?1, ?1 || 'a' || i, (SELECT id FROM skills WHERE name = 'search'), 'search', i * 10 + 2
    FROM n
  UNION ALL SELECT ?1 || 'o' || i, ?1, NULL, (SELECT id FROM skills WHERE name = 'search'), 'search', i * 10 + 3
    FROM n)sql",
            s, turns + 1);
    // Each question came through a channel with a file, each reply went back.
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3)
INSERT INTO channel_messages (id, channel_id, session_id, message_id, direction, content, created_at)
  SELECT ?1 || 'in' || i, ?2, ?1, ?1 || 'u' || i, 'inbound', 'question', i * 10 FROM n
  UNION ALL SELECT ?1 || 'out' || i, ?2, ?1, ?1 || 'a' || i, 'outbound', 'answer', i * 10 + 5 FROM n)sql",
            s, channel, turns + 1);
    db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
INSERT INTO channel_message_attachments (id, channel_message_id, created_at)
  SELECT ?1 || 'cf' || i, ?1 || 'in' || i, i * 10 FROM n)sql",
            s, turns + 1);
    const std::string last = std::to_string(turns + 1);
    int64_t vm_steps = 0;
    json answer;
    {
      auto conn = db.state().db.lock();
      sqlite3* handle = (*conn)->handle();
      sqlite3_trace_v2(
          handle, SQLITE_TRACE_PROFILE,
          [](unsigned, void* total, void* stmt, void*) {
            *static_cast<int64_t*>(total) +=
                sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
          },
          &vm_steps);
      std::vector<history::ChatMessage> turn;
      for (const char* role : {"u", "a"}) {
        history::ChatMessage message;
        message.id = s + role + last;
        message.session_id = s;
        message.role = role == std::string("u") ? "user" : "assistant";
        message.created_at = (turns + 1) * 10 + (role == std::string("u") ? 0 : 5);
        turn.push_back(message);
      }
      auto attached = history::attach_extras(**conn, s, turn);
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
      EXPECT_TRUE(attached.ok()) << attached.error();
      answer = history::messages_to_json_array(turn);
    }
    // The turn got its own extras: its file and the reply rebuilt from its
    // two tool calls (it has no stored step).
    EXPECT_EQ(answer[0]["attachments"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer[0]["channelAttachments"].size(), 1u) << answer.dump();
    EXPECT_FALSE(answer[1]["channelDelivery"].is_null()) << answer.dump();
    EXPECT_FALSE(answer[1]["runSteps"].empty()) << answer.dump();
    return vm_steps;
  };
  const int64_t short_one = steps_for_last_turn(5);
  const int64_t long_one = steps_for_last_turn(5000);
  EXPECT_LE(long_one, 2 * short_one) << "short: " << short_one << " long: " << long_one;
}

}  // namespace
