// The send commands' answer is the session's whole message list exactly as
// a fresh load writes it, whatever happened to the session since the last
// answer kept its text: each change below comes between two answers.
#include "sessions/session_answer.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "sessions/history.h"
#include "sessions/session_db.h"

namespace {

using testdb::SessionDb;

// Public: the cases below change the session through a reference to it.
class SessionAnswer : public ::testing::Test {
 public:
  /// What a fresh load under the shared lock writes.
  std::string loaded() {
    auto conn = db.state().db.lock();
    auto messages = history::load_session_messages(*conn.value(), session);
    EXPECT_TRUE(messages.ok()) << messages.error();
    std::string text;
    if (messages.ok()) history::serialize_messages(messages.value(), text);
    return text;
  }

  std::string answered() {
    auto answer = history::answer_session_messages(db.state().db_file, session);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? jsonx::dump(answer.value()) : std::string("<failed>");
  }

  std::string add_step(const std::string& message_id, const std::string& phase, int64_t sequence = 1) {
    std::string id = ids::new_prefixed_id("run_step");
    db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, detail, status, "
            "started_at, finished_at, latency_ms, sequence, created_at, updated_at) "
            "VALUES (?1, ?2, 'r', ?3, ?4, 'stored label', NULL, 'done', 100, 110, 10, ?5, 100, 100)",
            id, session, message_id, phase, sequence);
    return id;
  }

  /// A reply with one stored step, as the engine stores them.
  std::string add_reply(const std::string& content, int64_t at, const std::string& phase = "responding") {
    std::string id = db.add_message(session, "assistant", content, at);
    add_step(id, phase);
    return id;
  }

  SessionDb db;
  std::string agent = db.add_agent("Helper");
  std::string session = db.add_session(agent);
};

TEST_F(SessionAnswer, MatchesAFreshLoadAfterEveryKindOfChange) {
  struct Case {
    const char* what;
    std::function<void(SessionAnswer&)> change;
  };
  const Case cases[] = {
      {"a new turn",
       [](SessionAnswer& t) {
         t.db.add_message(t.session, "user", "third \"quoted\" \u4f60\u597d", 500);
         t.add_reply("third reply\n", 600);
       }},
      {"the newest reply deleted and another stored, which takes its row number",
       [](SessionAnswer& t) {
         t.db.exec("DELETE FROM messages WHERE id = (SELECT id FROM messages ORDER BY rowid DESC LIMIT 1)");
         t.add_reply("regenerated", 700);
       }},
      {"an older message deleted and a new one stored",
       [](SessionAnswer& t) {
         t.db.exec("DELETE FROM messages WHERE session_id = ?1 AND created_at = 100", t.session);
         t.db.add_message(t.session, "user", "later", 800);
       }},
      {"a new message dated before the kept ones",
       [](SessionAnswer& t) { t.db.add_message(t.session, "user", "from a slow clock", 250); }},
      {"the interface language changes", [](SessionAnswer& t) { t.db.set_language("zh-CN"); }},
      {"a delivery linked to an older reply afterwards",
       [](SessionAnswer& t) {
         const std::string channel = t.db.add_channel("feishu", "Desk");
         auto reply = t.db.text("SELECT id FROM messages WHERE session_id = ?1 AND created_at = 200", t.session);
         t.db.add_channel_message(channel, t.session, reply, "outbound", 900);
         auto user = t.db.text("SELECT id FROM messages WHERE session_id = ?1 AND created_at = 100", t.session);
         t.db.add_channel_message(channel, t.session, user, "inbound", 901, "u1", "Ann");
       }},
      {"an attached file removed",
       [](SessionAnswer& t) {
         const auto file = t.db.make_file("attached/notes.txt");
         auto user = t.db.text("SELECT id FROM messages WHERE session_id = ?1 AND created_at = 100", t.session);
         t.db.exec("INSERT INTO message_attachments (id, message_id, session_id, source, kind, file_name, mime_type, "
                   "size_bytes, text_content, status, error, created_at, local_path) VALUES ('att_1', ?1, ?2, "
                   "'picker', 'text', 'notes.txt', 'text/plain', 1, 'x', 'ready', '', 150, ?3)",
                   user, t.session, file.string());
         EXPECT_EQ(t.answered(), t.loaded());
         std::filesystem::remove(file);
       }},
      {"a new reply whose steps are linked only later",
       [](SessionAnswer& t) {
         const std::string reply = t.db.add_message(t.session, "assistant", "steps follow", 1000);
         EXPECT_EQ(t.answered(), t.loaded());
         t.add_step(reply, "model_request");
       }},
      {"a reply without stored steps whose tool call is linked later",
       [](SessionAnswer& t) {
         const std::string reply = t.db.add_message(t.session, "assistant", "from an older version", 1100);
         t.db.add_invocation(t.session, std::nullopt, "calculator", "4", "success", 5, 1050);
         EXPECT_EQ(t.answered(), t.loaded());
         t.db.exec("UPDATE skill_invocations SET message_id = ?1", reply);
         t.db.add_invocation(t.session, reply, "web_fetch", "page", "error", 7, 1060);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session = db.add_session(agent);
    db.set_language("en");
    db.add_message(session, "user", "first", 100);
    add_reply("first reply", 200, "preparing");
    db.add_message(session, "user", "second", 300);
    add_reply("second reply", 400, "model_request");
    ASSERT_EQ(answered(), loaded());

    c.change(*this);

    EXPECT_EQ(answered(), loaded());
    // And again with nothing new, from what the last answer kept.
    EXPECT_EQ(answered(), loaded());
  }
}

TEST_F(SessionAnswer, IsReadWithoutTheSharedConnectionsLock) {
  db.add_message(session, "user", "question", 100);
  add_reply("reply", 200);
  const std::string expected = loaded();
  // This thread holds the lock; an answer that wanted it would never come.
  auto held = db.state().db.lock();
  ASSERT_TRUE(held.ok());
  auto answer = history::answer_session_messages(db.state().db_file, session);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(jsonx::dump(answer.value()), expected);
}

TEST_F(SessionAnswer, AnEmptyOrUnknownSessionIsAnEmptyList) {
  EXPECT_EQ(answered(), "[]");
  session = "session_unknown";
  EXPECT_EQ(answered(), "[]");
}

}  // namespace
