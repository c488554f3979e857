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
      {"an earlier message edited",
       [](SessionAnswer& t) {
         t.db.exec("UPDATE messages SET content = 'first, edited' WHERE session_id = ?1 AND created_at = 100",
                   t.session);
       }},
      {"an earlier reply edited and a new turn stored",
       [](SessionAnswer& t) {
         t.db.exec("UPDATE messages SET content = 'changed' WHERE session_id = ?1 AND created_at = 200", t.session);
         t.db.add_message(t.session, "user", "fifth", 1200);
         t.add_reply("fifth reply", 1300);
       }},
      {"an older message deleted and the count made up by a new one",
       [](SessionAnswer& t) {
         t.db.exec("DELETE FROM messages WHERE session_id = ?1 AND created_at = 300", t.session);
         t.add_reply("instead", 1400);
       }},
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

TEST_F(SessionAnswer, EachSessionGetsItsOwnList) {
  const std::string first = session;
  db.add_message(first, "user", "to the first", 100);
  add_reply("first's reply", 200);
  const std::string first_list = loaded();
  ASSERT_EQ(answered(), first_list);

  const std::string second = db.add_session(agent);
  session = second;
  db.add_message(second, "user", "to the second", 300);
  add_reply("second's reply", 400);
  const std::string second_list = loaded();
  EXPECT_EQ(answered(), second_list);
  EXPECT_NE(second_list, first_list);

  // Turns go on in both, each answered after the other's.
  db.add_message(first, "user", "more for the first", 500);
  db.add_message(second, "user", "more for the second", 600);
  session = first;
  EXPECT_EQ(answered(), loaded());
  session = second;
  EXPECT_EQ(answered(), loaded());
  session = first;
  EXPECT_EQ(answered(), loaded());

  // An empty session answered after a full one is still empty.
  session = db.add_session(agent);
  EXPECT_EQ(answered(), "[]");
}

// A long session's kept text is held in pieces of about a megabyte: the
// answer is the same across their boundaries, with and without the extras
// that are written around each message's kept text.
TEST_F(SessionAnswer, ALongSessionIsAnsweredWholeAcrossTheKeptPieces) {
  for (int n = 0; n < 12; ++n) {
    db.add_message(session, "user", std::string(100'000 + n, static_cast<char>('a' + n)) + "\"end\"", 100 + 2 * n);
    add_reply(std::string(150'000, static_cast<char>('A' + n)), 101 + 2 * n);
    ASSERT_EQ(answered(), loaded()) << n;
  }
  EXPECT_GT(answered().size(), size_t{2} << 20);  // three pieces
  EXPECT_GT(history::kept_answer_bytes(), size_t{2} << 20);

  const std::string channel = db.add_channel("feishu", "Desk");
  auto user = db.text("SELECT id FROM messages WHERE session_id = ?1 AND created_at = 110", session);
  db.add_channel_message(channel, session, user, "inbound", 900, "u1", "Ann");
  auto reply = db.text("SELECT id FROM messages WHERE session_id = ?1 AND created_at = 121", session);
  db.add_channel_message(channel, session, reply, "outbound", 901);
  EXPECT_EQ(answered(), loaded());
  add_reply("after the extras", 2000);
  EXPECT_EQ(answered(), loaded());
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

// The schema's triggers count every change and deletion of a session's
// messages (what tells a kept answer it is stale); a new message is no
// change, and the count goes with its session.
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

TEST_F(SessionAnswer, AnEmptyOrUnknownSessionIsAnEmptyList) {
  EXPECT_EQ(answered(), "[]");
  session = "session_unknown";
  EXPECT_EQ(answered(), "[]");
}

}  // namespace
