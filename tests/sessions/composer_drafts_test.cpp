// The composer's unsent texts through the real dispatcher: kept per
// conversation exactly as typed, read back one conversation at a time, gone
// with their conversation, refused for one that does not exist, and bounded:
// a text over the bound is refused, and one an earlier version kept comes
// back cut, saying how much is left out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "sessions/composer_drafts.h"
#include "sessions/session_db.h"

namespace {

using testdb::Commands;
using testdb::SessionDb;

class ComposerDrafts : public ::testing::Test {
 protected:
  Result<json> save(const std::string& session, const std::string& content) {
    return commands.call("save_composer_draft", {{"sessionId", session}, {"content", content}});
  }

  /// What the page gets when it opens the conversation.
  json draft(const std::string& session) {
    auto read = commands.call("get_composer_draft", {{"sessionId", session}});
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read.value() : json();
  }
  static json kept(const std::string& content, int64_t cut = 0) { return json{{"content", content}, {"cutChars", cut}}; }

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
  EXPECT_EQ(draft(first), kept(typed));
  EXPECT_EQ(draft(second), kept("newer words"));

  auto cleared = save(first, " \n\t ");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(cleared.value().is_null());
  EXPECT_EQ(draft(first), kept(""));
  EXPECT_EQ(stored_rows(), 1) << "a blank text leaves no row behind";
}

TEST_F(ComposerDrafts, AConversationThatGoesTakesItsTextWithIt) {
  ASSERT_TRUE(save(first, "kept").ok());
  ASSERT_TRUE(save(second, "deleted with its conversation").ok());
  ASSERT_TRUE(commands.call("delete_session", {{"sessionId", second}}).ok());
  EXPECT_EQ(draft(second), kept(""));
  EXPECT_EQ(stored_rows(), 1);

  // An agent's conversations go by the schema's cascade, which knows nothing
  // of the settings table: the text is no longer handed out, and the next
  // save of any conversation removes its row.
  const std::string other_agent = db.add_agent("Leaving");
  const std::string orphan = db.add_session(other_agent, "Orphan");
  ASSERT_TRUE(save(orphan, "left behind").ok());
  db.exec("DELETE FROM agents WHERE id = ?1", other_agent);
  EXPECT_EQ(draft(orphan), kept(""));
  ASSERT_TRUE(save(first, "kept, edited").ok());
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(draft(first), kept("kept, edited"));
}

TEST_F(ComposerDrafts, AnUnknownConversationIsRefusedInTheInterfaceLanguageAndNothingIsKept) {
  for (const auto& [language, expected] : {std::pair{"en", "Session not found."}, std::pair{"zh-CN", "找不到会话"}}) {
    db.set_language(language);
    auto refused = save("session_gone", "text for nobody");
    ASSERT_FALSE(refused.ok()) << language;
    EXPECT_EQ(refused.error(), expected);
  }
  EXPECT_EQ(stored_rows(), 0);
}

// The bound counts characters, not bytes: a text of Chinese and emoji at the
// bound is kept whole, one character more is refused and the kept text stays.
TEST_F(ComposerDrafts, TextsAreKeptUpToTheBoundInCharacters) {
  std::string at_bound;
  for (size_t i = 0; i < sessions::kMaxDraftChars; ++i) at_bound += i % 2 == 0 ? "字" : "😀";
  ASSERT_TRUE(save(first, at_bound).ok());
  EXPECT_EQ(draft(first), kept(at_bound));

  const struct {
    const char* language;
    const char* error;
  } cases[] = {{"en", "Unsent text is kept up to 20000 characters; this text was not kept."},
               {"zh-CN", "未发送的消息最多保留 20000 个字符，这段文字没有保留。"}};
  for (const auto& c : cases) {
    db.set_language(c.language);
    auto refused = save(first, at_bound + "x");
    ASSERT_FALSE(refused.ok()) << c.language;
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(draft(first), kept(at_bound));
}

// A text an earlier version kept without a bound (one of 10 MB froze every
// start) comes back as its first characters up to the bound, with the
// number of those left out, so the page can say so.
TEST_F(ComposerDrafts, ALongerStoredTextComesBackCutWithTheCountLeftOut) {
  const std::string head(sessions::kMaxDraftChars - 1, 'a');
  db.exec("INSERT INTO app_settings (key, value) VALUES (?1, ?2)", sessions::composer_draft_key(first),
          head + "é" + std::string(2'000'000, 'b') + "中");
  EXPECT_EQ(draft(first), kept(head + "é", 2'000'001));
}

// A sent message takes its draft with it in the step that stores it: the
// draft the page wrote is the beginning of the message as sent (the page
// keeps only the first characters of a long one). A text typed after the
// send went out, written before the message was stored, stays.
TEST_F(ComposerDrafts, AStoredMessageClearsTheDraftItBeginsWithOnly) {
  const std::string long_message = std::string(30'000, 'w') + " end";
  const struct {
    const char* name;
    std::string stored;
    std::string sent;
    bool stays;
  } cases[] = {
      {"the whole message", "hello there", "hello there", false},
      {"its beginning, written before the rest", "hello", "hello there", false},
      {"as typed, before trimming", "  indented\n", "  indented\n", false},
      {"the kept beginning of a long one", long_message.substr(0, sessions::kMaxDraftChars), long_message, false},
      {"characters, not bytes", "字😀", "字😀 and more", false},
      {"text typed after the send", "the next message", "hello there", true},
      {"longer than the message", "hello there, and more", "hello there", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save(first, c.stored).ok());
    {
      auto db_lock = db.state().db.lock();
      ASSERT_TRUE(db_lock.ok());
      auto cleared = sessions::clear_sent_draft(**db_lock, first, c.sent, db.dir());
      ASSERT_TRUE(cleared.ok()) << cleared.error();
    }
    EXPECT_EQ(draft(first), kept(c.stays ? c.stored : ""));
  }
}

// A write waits for the shared connection, which a large write holds for
// seconds; the text is kept in a file of its own meanwhile, gone once the
// database holds it. An end that cut such a write off leaves the file, and
// the next start puts its text in (for a conversation that still exists).
TEST_F(ComposerDrafts, ATextWhoseWriteAnEndCutOffIsKeptAtTheNextStart) {
  namespace fs = std::filesystem;
  const fs::path pending = db.dir() / sessions::kPendingDraftsFolder;
  auto files = [&] {
    std::vector<std::string> names;
    std::error_code absent;
    for (const auto& entry : fs::directory_iterator(pending, absent)) names.push_back(entry.path().filename().string());
    return names;
  };
  {
    // A large write holds the shared connection: the text is kept, and
    // answered, all the same, and read back as the newest.
    auto held = db.state().db.lock();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(save(first, "typed before the end, 结束之前").ok());
    const auto waiting = files();
    ASSERT_EQ(waiting.size(), 1u) << "the text waited for the shared connection with nothing kept";
    std::ifstream in(pending / waiting[0], std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "typed before the end, 结束之前");
    EXPECT_EQ(draft(first), kept("typed before the end, 结束之前"));
  }
  // Once the connection is free the text goes in.
  for (int i = 0; i < 500 && !files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(files().empty()) << "a text the database holds is not kept twice";
  EXPECT_EQ(draft(first), kept("typed before the end, 结束之前"));

  // What an end left: a text, a cleared box, a conversation deleted since, and a stray file.
  auto hex = [](const std::string& id) {
    std::string name;
    for (unsigned char c : id) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 0xF];
    return name;
  };
  fs::create_directories(pending);
  std::ofstream(pending / hex(second), std::ios::binary) << "the last words";
  std::ofstream(pending / hex(first), std::ios::binary) << "";
  std::ofstream(pending / hex("session_gone"), std::ios::binary) << "for nobody";
  std::ofstream(pending / "not-hex", std::ios::binary) << "stray";
  {
    auto held = db.state().db.lock();
    ASSERT_TRUE(held.ok());
    auto applied = sessions::apply_pending_drafts(**held, db.dir());
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(*applied, 2u);
  }
  EXPECT_EQ(draft(second), kept("the last words"));
  EXPECT_EQ(draft(first), kept(""));
  EXPECT_TRUE(files().empty());
}

}  // namespace
