// The replies being written as a page that loads meanwhile learns them: the
// list says whose each is and how far it got, small however much text the
// replies hold, and each reply's events are had on their own.
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_delta.h"
#include "chat/live_replies.h"
#include "fakes/fake_shell.h"

namespace {

using chat::LiveReplyScope;

class LiveReplies : public ::testing::Test {
 protected:
  void SetUp() override { chat::reset_live_replies_for_testing(); }
  void TearDown() override { chat::reset_live_replies_for_testing(); }

  static json piece(const std::string& request_id, const std::string& text) {
    chat::ChatDelta delta;
    delta.request_id = request_id;
    delta.session_id = "s-" + request_id;
    delta.delta = text;
    return chat::record_delta(delta);
  }

  FakeShell shell;
};

TEST_F(LiveReplies, TheListStaysSmallWhateverTheRepliesHold) {
  // Twelve replies of 1.2 MB each, written in 4 KiB pieces as a model streams.
  constexpr int kReplies = 12;
  constexpr size_t kReplyBytes = 1'200'000;
  const std::string chunk(4096, 'x');
  std::vector<std::unique_ptr<LiveReplyScope>> scopes;
  for (int i = 0; i < kReplies; ++i) {
    const std::string id = "request_" + std::to_string(i);
    const char* kind = i == 0 ? "send" : (i % 2 == 0 ? "task" : "channel");
    scopes.push_back(std::make_unique<LiveReplyScope>(shell, id, "s-" + id, kind));
    for (size_t written = 0; written < kReplyBytes; written += chunk.size()) piece(id, chunk);
  }

  const json list = chat::live_replies_snapshot();
  ASSERT_EQ(list.size(), static_cast<size_t>(kReplies));
  EXPECT_LT(list.dump().size(), 4096u) << "the list carries no kept text";
  const json& first = list.at(0);
  EXPECT_EQ(first.at("requestId"), "request_0");
  EXPECT_EQ(first.at("sessionId"), "s-request_0");
  EXPECT_EQ(first.at("kind"), "send");
  EXPECT_EQ(first.at("stopping"), false);
  const uint64_t pieces = (kReplyBytes + chunk.size() - 1) / chunk.size();
  EXPECT_EQ(first.at("seq").get<uint64_t>(), pieces);
  EXPECT_EQ(first.at("chars").get<uint64_t>(), pieces * chunk.size());
  EXPECT_FALSE(first.contains("deltas"));
  EXPECT_EQ(list.at(2).at("kind"), "task");
  EXPECT_EQ(list.at(3).at("kind"), "channel");

  // One reply's events on their own: its whole text, pieces joined.
  const json one = chat::live_reply_events("request_5");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at(0).at("requestId"), "request_5");
  EXPECT_EQ(one.at(0).at("kind"), "channel");
  const json& deltas = one.at(0).at("deltas");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas.at(0).at("delta").get_ref<const std::string&>().size(), pieces * chunk.size());
  EXPECT_TRUE(deltas.at(0).contains("at"));
}

TEST_F(LiveReplies, EachEventSaysWhoseReplyItIsAndItsNumber) {
  {
    const LiveReplyScope page(shell, "request_a", "s-request_a", "send");
    // The run's own scope for the same request does not take it over.
    const LiveReplyScope inner(shell, "request_a", "s-request_a", "task");
    EXPECT_EQ(piece("request_a", "Hel").at("seq"), 1);
    const json second = piece("request_a", "lo");
    EXPECT_EQ(second.at("seq"), 2);
    EXPECT_EQ(second.at("kind"), "send");
    EXPECT_EQ(chat::live_reply_events("request_a").at(0).at("deltas").at(0).at("delta"), "Hello");
  }
  // Over: nothing kept, the page is told, and an event of no reply is sent as it is.
  EXPECT_EQ(chat::live_reply_events("request_a"), json::array());
  EXPECT_EQ(chat::live_replies_snapshot(), json::array());
  const auto ended = shell.events_named(chat::kRunEndedEvent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended.at(0).payload.at("requestId"), "request_a");
  const json loose = piece("request_b", "x");
  EXPECT_FALSE(loose.contains("seq"));
  EXPECT_FALSE(loose.contains("kind"));
}

}  // namespace
