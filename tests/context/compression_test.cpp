// Context compression against the fake provider: the run over a long session
// with its events, request and stored row; the failures that end in "failed";
// the cases that skip without a sound; one run per session; the background
// task after a reply.
#include <gtest/gtest.h>

#include <future>

#include "context/compression.h"
#include "context/summary.h"
#include "context_fixture.h"

namespace {

using namespace std::chrono_literals;
using context_test::ContextDb;
using context_test::kCompletions;
using context_test::repeat;
using fakes::ScriptedResponse;

// Runs session compression against a scripted provider and checks what it leaves behind: the
// result, the stored summary and the context_compression events. A pre-check decides whether
// enough older messages are pending; if not, the run ends with nothing and sends no event.
// Otherwise it sends "started", asks the model once, and ends with "completed" and a stored row or
// with "failed" and the old row untouched. Since the fixture's shell collects events across runs,
// tests with several cases count from those already sent.
class Compression : public ContextDb {
 protected:
  // Three outcomes: an error when the pre-check fails, ok with nothing when the run was skipped or
  // the model call failed, and ok with the summary when one was stored.
  Result<std::optional<context::SessionContextSummary>> compress(const std::string& session_id, bool post_reply) {
    return context::compression::compress_session_context(db.state(), shell, session_id, post_reply, {5s, 20s});
  }

  // A load error is recorded as a failure and then reads as no summary. The lock is released on
  // return, so a run can follow at once.
  std::optional<context::SessionContextSummary> stored(const std::string& session_id) {
    auto conn = db.state().db.lock();
    auto summary = context::summary::load_session_summary(*conn.value(), session_id);
    EXPECT_TRUE(summary.ok()) << summary.error();
    return summary.ok() ? summary.value() : std::nullopt;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events("context_compression")) out.push_back(e["status"]);
    return out;
  }
};

TEST_F(Compression, ALongSessionIsFoldedIntoItsSummary) {
  // 30 messages of 1500 characters: the window holds the newest 14, the 16
  // older ones are pending, and the newest 24 make 36000 characters (100 %).
  auto ids = add_dialogue(session, repeat(30, 1500));
  // The white space around the answer must be trimmed before storing. What is left has 15 + 1 + 7
  // = 23 characters, the length named in the completed event.
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("\n  ## Current Task\nShip it  \n\n"));

  auto result = compress(session, false);

  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  auto row = stored(session);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, **result);
  EXPECT_EQ(row->summary, "## Current Task\nShip it");
  // The 16 folded messages have indexes 0 to 15, so the cover ends at ids[15]. The first message
  // is created at 1000 and each next one 1 later, hence 1015.
  EXPECT_EQ(row->covered_until_message_id, ids[15]);
  EXPECT_EQ(row->covered_until_created_at, 1015);
  EXPECT_EQ(row->source_message_count, 16);

  auto sent = events("context_compression");
  ASSERT_EQ(statuses(), (std::vector<std::string>{"started", "completed"}));
  // The whole text is compared to pin the sorted keys and the nulls. The 36000 comes from 24
  // messages of 1500, not from all 30.
  EXPECT_EQ(jsonx::dump(sent[0]),
            R"({"detail":"Context usage exceeded the high-pressure threshold; preparing to compress 16 older )"
            R"(messages. Estimated context is about 36000 characters.","error":null,"sessionId":")" +
                session + R"(","status":"started","summary":null})");
  EXPECT_EQ(sent[1]["detail"],
            "Compressed 16 older messages; kept recent original messages. Summary is now about 23 characters.");
  EXPECT_TRUE(sent[1]["error"].is_null());
  EXPECT_EQ(sent[1]["summary"]["coveredUntilMessageId"], ids[15]);
  EXPECT_EQ(sent[1]["summary"].begin().key(), "coveredUntilCreatedAt") << "nested keys are sorted too";

  auto requests = fake.requests_to("POST", kCompletions);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-ctx");
  json body = requests[0].json_body();
  EXPECT_EQ(body["model"], "ctx-model");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 1800);
  EXPECT_FALSE(body.contains("stream"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // Position 0 means that the prompt must begin with this text.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("You are a session context compression"), 0u);
  std::string transcript;
  // Rebuilds the transcript expected in the request: even indexes are the user, odd ones the
  // assistant, with a blank line between messages and none at the end. It stops at 16, so a
  // message of the kept window slipping in would fail the comparison.
  for (int i = 0; i < 16; ++i) {
    if (i > 0) transcript += "\n\n";
    transcript += std::string(i % 2 == 0 ? "User: " : "Assistant: ") + std::string(1500, 'x');
  }
  EXPECT_EQ(body["messages"][1]["content"],
            "Existing session summary:\n(No existing summary)\n\nOlder conversation to merge into the summary:\n" +
                transcript);
}

TEST_F(Compression, ALaterRunMergesOnlyNewMessagesIntoTheExistingSummary) {
  // The language must reach both the event's detail and the labels inside the prompt.
  db.set_language("zh-CN");
  auto ids = add_dialogue(session, repeat(27, 1500));
  // The stored count of 12 differs on purpose from the two messages covered, so the sum below
  // shows that the old count is added to and not counted afresh.
  add_summary(session, "Earlier state", ids[1], 1001, 12);  // covers the first two
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("Newer state"));

  auto result = compress(session, true);

  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  // Of 27 messages the newest 14 stay and the first 2 are covered already, so indexes 2 to 12 are
  // folded: 11 messages, ending at ids[12].
  EXPECT_EQ((*result)->source_message_count, 12 + 11);
  EXPECT_EQ((*result)->covered_until_message_id, ids[12]);
  auto sent = events("context_compression");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["detail"], "累计已压缩 23 条旧消息，保留最近原文消息；摘要当前约 11 字符。");
  std::string user = fake.requests_to("POST", kCompletions)[0].json_body()["messages"][1]["content"];
  // The old summary comes first, and the transcript starts with a user message because index 2 is
  // even.
  EXPECT_EQ(user.find("既有会话摘要：\nEarlier state\n\n需要合并进摘要的旧对话：\n用户: "), 0u) << user;
  EXPECT_NE(user.find("\n\n助手: "), std::string::npos) << "labels in the interface language";
}

TEST_F(Compression, AFailedRunReportsItsErrorAndLeavesTheSummaryAsItWas) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;  // none: the model is not configured
    std::string error_part;
  };
  // Empty choices are reported like a blank summary, while a choice without `message` is reported
  // as a missing field.
  const std::vector<Case> cases{
      {"401", ScriptedResponse::text(401, "invalid key"), "HTTP 401 Unauthorized: invalid key"},
      {"blank summary", ScriptedResponse::chat_completion(" \n\t "), "The model returned an empty summary."},
      {"no choices", ScriptedResponse::json_answer(200, {{"choices", json::array()}}),
       "The model returned an empty summary."},
      {"not the expected shape", ScriptedResponse::json_answer(200, {{"choices", json::array({{{"text", "x"}}})}}),
       "missing field `message`"},
      {"not JSON", ScriptedResponse::text(200, "<html>"), "parse error"},
      {"no model configured", std::nullopt, "Please configure the default model before compressing context."},
  };
  // Each case gets its own session and provider, so no summary or scripted answer carries over to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = db.add_session(agent);
    auto ids = add_dialogue(s, repeat(30, 1500));
    // This summary covers only the first message, so plenty is still pending and the run goes as
    // far as the model.
    add_summary(s, "Kept", ids[0], 1000, 1);
    fakes::FakeProvider provider;
    if (c.answer) provider.on("POST", kCompletions, *c.answer);
    // A key of blanks counts as no configured model. That is found only after "started", so this
    // case also sends its two events.
    use_provider(provider.base_url(), c.answer ? "k" : "  ", "m");
    size_t before = events("context_compression").size();

    auto result = compress(s, false);

    // A failed model call is not an error to the caller: the reason is found only in the "failed"
    // event.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->has_value());
    auto sent = events("context_compression");
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before]["status"], "started");
    EXPECT_EQ(sent[before + 1]["status"], "failed");
    EXPECT_TRUE(sent[before + 1]["detail"].is_null());
    EXPECT_TRUE(sent[before + 1]["summary"].is_null());
    EXPECT_NE(sent[before + 1]["error"].get<std::string>().find(c.error_part), std::string::npos)
        << sent[before + 1]["error"];
    EXPECT_EQ(stored(s)->summary, "Kept");
    EXPECT_EQ(stored(s)->source_message_count, 1);
  }
}

TEST_F(Compression, SessionsBelowTheirBandAreSkippedWithoutASound) {
  // `sizes` gives message lengths from oldest to newest, and `runs` says whether a summary must
  // come out.
  struct Case {
    const char* name;
    bool compression_on;
    std::vector<size_t> sizes;
    bool post_reply;
    bool runs;
  };
  // 18 messages: window of the newest 12, 6 pending; total characters set the band.
  auto band = [](size_t older_size, size_t newer_size) {
    // Six older sizes go before twelve newer ones. With 1740 and 1800 that is 6 × 1740 + 12 × 1800
    // = 32040, or 89 % of 36000; raising the older size to 1800 gives 32400, exactly 90 %.
    auto sizes = repeat(6, older_size);
    sizes.insert(sizes.end(), 12, newer_size);
    return sizes;
  };
  // Five large older messages behind a full window of twenty: over 100 %.
  auto five_pending = repeat(5, 5000);
  // Even the newest 24 hold 4 × 5000 + 20 × 1100 = 42000 characters, so size alone would allow a
  // run and only the count of five pending messages prevents it.
  five_pending.insert(five_pending.end(), 20, 1100);
  // Limits are tried from both sides: 90 % before a reply, 75 % after one. The 17 messages are far
  // over 100 % and still skipped, and the 60 tiny ones run on their number alone, but only after a
  // reply.
  const std::vector<Case> cases{
      {"compression off for the agent", false, repeat(30, 1500), false, false},
      {"17 messages never", true, repeat(17, 5000), true, false},
      {"5 pending are not enough", true, five_pending, true, false},
      {"89 % before a reply", true, band(1740, 1800), false, false},  // 32040 characters
      {"90 % before a reply", true, band(1800, 1800), false, true},   // 32400
      {"75 % after a reply", true, band(900, 1800), true, true},      // 27000
      {"74 % after a reply with few messages", true, band(840, 1800), true, false},  // 26640
      {"60 messages after a reply at any size", true, repeat(60, 10), true, true},
      {"60 messages before a reply do not count", true, repeat(60, 10), false, false},
  };
  // One scripted answer serves all three cases that run.
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("S"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch belongs to the agent, so each case needs an agent of its own.
    std::string owner = db.add_agent("A", context_test::caps_with(c.compression_on, true));
    std::string s = db.add_session(owner);
    add_dialogue(s, c.sizes);
    size_t before = events("context_compression").size();

    auto result = compress(s, c.post_reply);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->has_value(), c.runs);
    // A run adds "started" and "completed"; a skip must add nothing.
    EXPECT_EQ(events("context_compression").size(), before + (c.runs ? 2 : 0));
  }
}

TEST_F(Compression, APreCheckErrorIsReturnedAndEmitsNothing) {
  // The lookup fails before "started", so the caller gets the error and the page hears nothing.
  auto result = compress("session_without_row", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Query returned no rows");

  // The pre-check reads beside the shared connection: a lock another task
  // left poisoned does not stop it, and a session with nothing to fold
  // still ends with nothing.
  db.state().db.poison();
  auto poisoned = compress(session, true);
  ASSERT_TRUE(poisoned.ok()) << poisoned.error();
  EXPECT_FALSE(poisoned->has_value());
  EXPECT_TRUE(events("context_compression").empty());
}

TEST_F(Compression, ASecondCallForASessionUnderwayEndsWithNothing) {
  add_dialogue(session, repeat(30, 1500));
  auto held = ScriptedResponse::chat_completion("Done");
  // Holding the answer back keeps the first run underway while the second call is made.
  held.delay_before_head = 300ms;
  fake.on("POST", kCompletions, held);

  auto first = std::async(std::launch::async, [this] { return compress(session, true); });
  // Once the request has arrived, the first run surely has its slot; calling earlier would leave
  // it open which of the two wins.
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  auto second = compress(session, false);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);

  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(first.get().value().has_value());
  // One pair of events and one request for two calls: the second ended before it could send
  // either.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(fake.requests().size(), 1u);

  // The slot went with the first run: the session can be compressed again.
  add_dialogue(session, repeat(8, 1500), 5000);
  auto again = compress(session, true);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->has_value());
}

TEST_F(Compression, TheBackgroundTaskUsesItsOwnConnectionAndEmitsItsEvents) {
  add_dialogue(session, repeat(30, 1500));
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("Background"));
  // The shell is shared with the app handle, so the test can watch the events that the task sends
  // from its own thread.
  auto shell_ptr = std::make_shared<FakeShell>();
  app::AppHandle app(shell_ptr);

  // The task is handed file paths and the HTTP client, not the open connection, so it does not
  // depend on the shared database lock.
  context::compression::spawn_post_reply_compression(app, db.state().db_file, db.state().data_dir_path,
                                                     db.state().http_client, session);

  // The spawn returns before the work is done, so the test waits for the second event, which ends
  // the run.
  ASSERT_TRUE(shell_ptr->wait_until(
      [](const FakeShell& s) { return s.events_named("context_compression").size() >= 2; }, 20s));
  EXPECT_EQ(shell_ptr->events_named("context_compression")[1].payload["status"], "completed");
  // Reading the row right after "completed" relies on the summary being stored before that event
  // is sent.
  EXPECT_EQ(stored(session)->summary, "Background");

  // After every reply: no schema pass, so not one start-up line.
  add_dialogue(session, repeat(8, 1500), 5000);
  // This script replaces the earlier one for the same path, as the stored text "Again" shows
  // below.
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("Again"));
  testing::internal::CaptureStderr();
  // Called directly instead of spawned, so the run is over and its output captured by the time
  // stderr is read.
  context::compression::run_post_reply_compression(*shell_ptr, db.state().db_file, db.state().data_dir_path,
                                                   db.state().http_client, session);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[KR::boot"), std::string::npos);
  // Proves that the run really took place; a skipped one would pass the stderr check too.
  EXPECT_EQ(stored(session)->summary, "Again");

  // A database that cannot be opened ends the task quietly.
  auto quiet = std::make_shared<FakeShell>();
  // The folder "missing" does not exist, so opening fails before there is anything to announce,
  // not even a "failed" event.
  context::compression::run_post_reply_compression(*quiet, db.dir() / "missing" / "no.db", db.dir(),
                                                   db.state().http_client, session);
  EXPECT_TRUE(quiet->events().empty());
}

}  // namespace
