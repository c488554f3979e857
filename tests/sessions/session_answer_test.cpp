// The send commands' answer is what the turn stored, each message exactly as
// a fresh load of the conversation gives it, read beside the shared lock.
#include "sessions/session_answer.h"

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

// The schema's triggers count every change and deletion of a session's
// messages; a new message is no change, and the count goes with its session.
TEST_F(SessionAnswer, ChangedAndDeletedMessagesMoveTheSessionsRevision) {
  auto revision = [&](const std::string& id) {
    return db.count("SELECT COALESCE((SELECT revision FROM message_revisions WHERE session_id = ?1), 0)", id);
  };
  const std::string other = db.add_session(agent);
  const std::string kept = db.add_message(session, "user", "one", 100);
  db.add_message(session, "user", "two", 200);
  db.add_message(other, "user", "elsewhere", 300);
  EXPECT_EQ(revision(session), 0);
  db.exec("UPDATE messages SET content = 'uno' WHERE id = ?1", kept);
  EXPECT_EQ(revision(session), 1);
  db.exec("DELETE FROM messages WHERE session_id = ?1 AND created_at = 200", session);
  EXPECT_EQ(revision(session), 2);
  EXPECT_EQ(revision(other), 0);
  db.exec("DELETE FROM sessions WHERE id = ?1", session);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_revisions WHERE session_id = ?1", session), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 0);
}

}  // namespace
