// Replies leave on a pool of their platform's own, apart from the turns that
// generate them: a platform that takes reply requests and answers late holds
// up its own replies, never another platform's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "adapters/reply_path_fixture.h"
#include "channels/feishu_callback.h"
#include "channels/reply_outbox.h"
#include "channels/salesmartly_webhook.h"

using namespace adapters_test;

namespace {

using Clock = std::chrono::steady_clock;

/// When something was seen, once.
class Moment {
 public:
  void mark() {
    std::lock_guard guard(mutex_);
    if (!at_) at_ = Clock::now();
  }
  std::optional<Clock::time_point> at() const {
    std::lock_guard guard(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> at_;
};

}  // namespace

// Feishu takes every reply request and holds it; six Feishu conversations
// owe replies, more than its pool sends at once. A SaleSmartly visitor
// writes meanwhile: its reply is generated and leaves within a second of the
// model's answer, while every Feishu reply is still held. Once Feishu
// answers again, its replies all go out.
TEST_F(ReplyPath, ASlowPlatformHoldsUpOnlyItsOwnReplies) {
  channels::runtime::set_reply_retries_for_testing(5, 50ms);
  put_feishu();
  put_channel("ch_s", "salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
  std::atomic<bool> holding{true};
  Moment answered;
  Moment replied;
  fake.set_responder([&](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.find("/reply") != std::string::npos) {
      return holding ? ScriptedResponse::stall() : ScriptedResponse::json_answer(200, {{"code", 0}});
    }
    if (r.path == "/custom-robot/webhook") {
      replied.mark();
      return ScriptedResponse::json_answer(200, {{"res", "ok"}});
    }
    if (r.path == channels_test::kCompletions && r.body.find("quick question") != std::string::npos) answered.mark();
    return std::nullopt;
  });

  constexpr size_t kSlowConversations = 6;
  static_assert(kSlowConversations > channels::runtime::kReplySendWorkers);
  for (size_t i = 0; i < kSlowConversations; ++i) {
    const std::string id = "om_slow" + std::to_string(i);
    ASSERT_EQ(channels::feishu::handle_event_callback(app, feishu_callback(id, "oc_slow" + std::to_string(i))).status(),
              200u);
  }
  // Feishu's pool is full: every thread holds a reply request.
  for (int i = 0; i < 600; ++i) {
    size_t held = 0;
    for (const auto& r : fake.requests()) held += r.path.find("/reply") != std::string::npos ? 1 : 0;
    if (held >= channels::runtime::kReplySendWorkers) break;
    std::this_thread::sleep_for(50ms);
  }

  const json visitor = {{"project_id", 1}, {"chat_user_id", "v-quick"}, {"message", "quick question"},
                        {"message_type", 1}, {"robot_id", 2},            {"robot_name", "Bot"},
                        {"channel", 3},      {"channel_id", 4},          {"module", "chat"},
                        {"msg_id", "sm-quick"}};
  ASSERT_EQ(channels::salesmartly::handle_webhook(app, std::string("sec"), visitor.dump()).status(), 200u);
  ASSERT_EQ(wait_for("POST", "/custom-robot/webhook").size(), 1u) << "the quick platform's reply waited";
  ASSERT_TRUE(answered.at() && replied.at());
  EXPECT_LT(*replied.at() - *answered.at(), std::chrono::seconds(1));
  // None of Feishu's held requests got its answer meanwhile.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_turns t JOIN channels c ON c.id = t.channel_id WHERE "
                     "c.channel_type = 'feishu' AND t.delivery_state = 'delivered'"),
            0);

  holding = false;
  fake.release_stalls();
  ASSERT_EQ(wait_count(static_cast<int64_t>(kSlowConversations) + 1,
                       "SELECT COUNT(*) FROM channel_turns WHERE delivery_state = 'delivered'"),
            static_cast<int64_t>(kSlowConversations) + 1);
}
