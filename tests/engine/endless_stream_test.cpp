// A provider whose answer never ends, met through the real dispatcher: the
// reply is read up to its limit and stored, marked incomplete, and the
// program's other commands go on answering while it streams.
#include <future>

#include "chat/sse_reader.h"
#include "engine_fixture.h"

namespace engine_test {
namespace {

class EndlessStream : public EngineDb {
 protected:
  void TearDown() override {
    chat::stream::set_stream_limits_for_testing(std::nullopt);
    EngineDb::TearDown();
  }
};

TEST_F(EndlessStream, TheReplyIsStoppedAtItsLimitStoredAndMarkedWhileReadsGoOnAnswering) {
  constexpr size_t kReplyLimit = 256 << 10;
  chat::stream::set_stream_limits_for_testing(chat::stream::StreamLimits{16 << 10, kReplyLimit, 64 << 20});
  const std::string kilobyte(1024, 'e');
  fake.set_responder([&](const fakes::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (request.path != kCompletions || request.json_body().value("stream", false) != true) {
      return text_decision("no tools");
    }
    // A kilobyte every few milliseconds, for ever: the stream lasts about
    // as long as the reads below need.
    return ScriptedResponse::endless_event_stream(
        [&](size_t) { return std::optional<std::string>("data: " + piece(kilobyte) + "\n\n"); }, 4ms);
  });

  auto sent = std::async(std::launch::async, [&] {
    return invoke("send_message", {{"sessionId", session}, {"content", "Write forever"}, {"requestId", request_id}});
  });
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) { return !deltas().empty(); }, 20s));
  size_t reads_while_streaming = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (sent.wait_for(20ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the stream was never ended";
      (void)chat::cancel_generation(request_id);
      break;
    }
    const auto asked = std::chrono::steady_clock::now();
    auto listed_now = invoke("list_sessions");
    ASSERT_TRUE(listed_now.ok()) << listed_now.error();
    // Generous: only a read held behind the stream takes this long.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    if (sent.wait_for(0ms) != std::future_status::ready) ++reads_while_streaming;
  }
  EXPECT_GE(reads_while_streaming, 3u) << "the reads overlapped the stream";

  auto answer = sent.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto messages = listed();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, std::string(kReplyLimit, 'e'));
  const auto steps = stored_steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "error:error"), steps.end()) << testing::PrintToString(steps);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND label = 'Reply incomplete'",
                     request_id),
            1);
  EXPECT_TRUE(fake.wait_for_abandoned(1)) << "the client hung up on the stream";
}

}  // namespace
}  // namespace engine_test
