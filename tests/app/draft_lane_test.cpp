// The composer's texts run on a lane of their own, through the real command
// table and handlers: they answer while an upload holds the ordered lane
// (a command waiting for its text in parts holds it for as long as the page
// takes to send it) and while the read lane is busy, they keep their own
// call order, and a send waits for the draft written just before it, whose
// text it clears once its message is stored.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"
#include "sessions/composer_drafts.h"
#include "support/window_lanes.h"

namespace {

using namespace std::chrono_literals;

class DraftLane : public engine_test::EngineDb {
 protected:
  json draft_args(const std::string& content) { return {{"sessionId", session}, {"content", content}}; }
  /// The stored draft as the page reads it when it opens the conversation.
  std::string stored_draft() {
    auto read = invoke("get_composer_draft", {{"sessionId", session}});
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read.value()["content"].get<std::string>() : "";
  }
};

TEST_F(DraftLane, DraftsAnswerWhileAnUploadHoldsTheOrderedLaneAndKeepTheirOwnOrder) {
  ASSERT_TRUE(invoke("save_composer_draft", draft_args("stored before")).ok());
  support::WindowLanes window(app);
  // The upload: its command holds its place in line until its text is all there.
  window.hold_in_line("create_knowledge");
  window.send("upload", "create_knowledge",
              {{"input", {{"title", "Large"}, {"content", "words"}, {"source", "test"}}}});
  // A read called after it waits for it, as reads do.
  window.send("list", "list_sessions");
  window.send("read", "get_composer_draft", {{"sessionId", session}});
  window.send("write", "save_composer_draft", draft_args("typed while it uploads"));
  window.send("read again", "get_composer_draft", {{"sessionId", session}});

  auto read = window.answer("read");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value()["content"], "stored before");
  ASSERT_TRUE(window.answer("write").ok());
  auto again = window.answer("read again");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value()["content"], "typed while it uploads");
  // Everything above answered while the upload still held its place.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM knowledge_chunks WHERE title = 'Large'"), 0)
      << "the drafts waited for the upload";
  window.let_go();
  ASSERT_TRUE(window.answer("upload").ok());
  ASSERT_TRUE(window.answer("list").ok());
}

// The page writes what it sends as the draft just before it sends it; the
// send waits for that write (they go on different lanes), and the draft
// goes in the step that stores the message, not before.
TEST_F(DraftLane, ASendWaitsForTheDraftWrittenBeforeItAndClearsItOnceItsMessageIsStored) {
  fake.on("POST", engine_test::kCompletions, fakes::ScriptedResponse::sse({engine_test::piece("Hi!"), "[DONE]"}));
  support::WindowLanes window(app);
  window.hold_in_line("save_composer_draft");
  window.send("draft", "save_composer_draft", draft_args("hello there"));
  window.send("send", "send_message", {{"sessionId", session}, {"content", "hello there"}, {"requestId", request_id}});
  EXPECT_FALSE(fake.wait_for_requests(1, 1s)) << "the send went before the draft written ahead of it";
  EXPECT_TRUE(listed().empty());
  window.let_go();
  ASSERT_TRUE(window.answer("draft").ok());
  auto sent = window.answer("send");
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_FALSE(listed().empty());
  EXPECT_EQ(listed().front().content, "hello there");
  EXPECT_EQ(stored_draft(), "");
}

}  // namespace
