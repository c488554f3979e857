// The composer's unsent texts through the real dispatcher: kept per
// conversation exactly as typed, handed back by the start-up snapshot, gone
// with their conversation, refused for one that does not exist.
#include <gtest/gtest.h>

#include <map>

#include "sessions/session_db.h"

namespace {

using testdb::Commands;

/// The answer's form: an object in session-id order.
json in_id_order(const std::map<std::string, std::string>& drafts) {
  json object = json::object();
  for (const auto& [id, text] : drafts) object[id] = text;
  return object;
}
using testdb::SessionDb;

class ComposerDrafts : public ::testing::Test {
 protected:
  Result<json> save(const std::string& session, const std::string& content) {
    return commands.call("save_composer_draft", {{"sessionId", session}, {"content", content}});
  }

  json drafts() {
    auto snapshot = commands.call("get_boot_snapshot");
    EXPECT_TRUE(snapshot.ok()) << snapshot.error();
    return snapshot.ok() ? snapshot.value()["composerDrafts"] : json();
  }

  int64_t stored_rows() { return db.count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'composer%'"); }

  SessionDb db;
  Commands commands{db};
  std::string agent = db.add_agent("Writer");
  std::string first = db.add_session(agent, "First");
  std::string second = db.add_session(agent, "Second");
};

TEST_F(ComposerDrafts, EachConversationKeepsItsOwnTextAsTypedUntilItIsBlank) {
  const std::string typed = "  indented first line\n\nsecond line, trailing blank ";
  ASSERT_TRUE(save(first, typed).ok());
  ASSERT_TRUE(save(second, "older words").ok());
  ASSERT_TRUE(save(second, "newer words").ok());
  EXPECT_EQ(drafts(), in_id_order({{first, typed}, {second, "newer words"}}));

  auto cleared = save(first, " \n\t ");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(cleared.value().is_null());
  EXPECT_EQ(drafts(), (json{{second, "newer words"}}));
  EXPECT_EQ(stored_rows(), 1) << "a blank text leaves no row behind";
}

TEST_F(ComposerDrafts, AConversationThatGoesTakesItsTextWithIt) {
  ASSERT_TRUE(save(first, "kept").ok());
  ASSERT_TRUE(save(second, "deleted with its conversation").ok());
  ASSERT_TRUE(commands.call("delete_session", {{"sessionId", second}}).ok());
  EXPECT_EQ(drafts(), (json{{first, "kept"}}));
  EXPECT_EQ(stored_rows(), 1);

  // An agent's conversations go by the schema's cascade, which knows nothing
  // of the settings table: the text is no longer handed out, and the next
  // save of any conversation removes its row.
  const std::string other_agent = db.add_agent("Leaving");
  const std::string orphan = db.add_session(other_agent, "Orphan");
  ASSERT_TRUE(save(orphan, "left behind").ok());
  db.exec("DELETE FROM agents WHERE id = ?1", other_agent);
  EXPECT_EQ(drafts(), (json{{first, "kept"}}));
  ASSERT_TRUE(save(first, "kept, edited").ok());
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(drafts(), (json{{first, "kept, edited"}}));
}

TEST_F(ComposerDrafts, AnUnknownConversationIsRefusedInTheInterfaceLanguageAndNothingIsKept) {
  for (const auto& [language, expected] : {std::pair{"en", "Session not found."}, std::pair{"zh-CN", "找不到会话"}}) {
    db.set_language(language);
    auto refused = save("session_gone", "text for nobody");
    ASSERT_FALSE(refused.ok()) << language;
    EXPECT_EQ(refused.error(), expected);
  }
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(drafts(), json::object());
}

}  // namespace
