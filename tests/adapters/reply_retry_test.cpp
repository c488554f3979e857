// A reply the platform refuses is tried again, in order and without holding
// up the conversation's next turns; kept across a restart; given up with its
// reason after the last try; and a reply whose request a restart cut short
// is sent again only where the platform can drop the repeat.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "adapters/reply_path_fixture.h"
#include "channels/feishu_callback.h"
#include "channels/salesmartly_webhook.h"

using namespace adapters_test;

namespace {

using channels::runtime::set_reply_retries_for_testing;

/// The paths of the reply requests so far, in the order they came.
std::vector<std::string> reply_order(const fakes::FakeProvider& fake) {
  std::vector<std::string> order;
  for (const auto& r : fake.requests()) {
    if (r.path.find("/reply") != std::string::npos) order.push_back(r.path);
  }
  return order;
}

std::set<std::string> uuids(const std::vector<fakes::RecordedRequest>& requests) {
  std::set<std::string> keys;
  for (const auto& r : requests) keys.insert(r.json_body().value("uuid", std::string()));
  return keys;
}

}  // namespace

// The platform answers 500 to one message's reply until it recovers. The
// conversation's next message is generated meanwhile, but its reply waits
// behind the refused one; the refused reply's row reads "pending" with the
// failure, every try carries the same key, and both leave in order once the
// platform answers again.
TEST_F(ReplyPath, ARefusedReplyIsTriedAgainAndTheNextWaitsBehindIt) {
  set_reply_retries_for_testing(30, 40ms);
  put_feishu();
  std::atomic<bool> refusing{true};
  fake.set_responder([&](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path == feishu_reply_path("om_1") && refusing) return ScriptedResponse::json_answer(500, {{"code", 1}});
    if (r.path.find("/reply") != std::string::npos) return ScriptedResponse::json_answer(200, {{"code", 0}});
    return std::nullopt;
  });
  for (const char* id : {"om_1", "om_2"}) {
    auto answer = channels::feishu::handle_event_callback(app, feishu_callback(id, "oc_1"));
    ASSERT_EQ(answer.status(), 200u) << answer.error();
  }
  // Both replies generated while the first is refused, at least twice.
  ASSERT_GE(wait_for("POST", feishu_reply_path("om_1"), 2).size(), 2u);
  ASSERT_EQ(wait_count(2, "SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound'"), 2);
  EXPECT_TRUE(fake.requests_to("POST", feishu_reply_path("om_2")).empty());
  const auto pending_row = db.text(
      "SELECT status || ':' || error FROM channel_messages WHERE direction = 'outbound' ORDER BY created_at, rowid "
      "LIMIT 1");
  EXPECT_EQ(pending_row.value_or("").rfind("error:Not sent yet (try ", 0), 0u) << pending_row.value_or("");
  EXPECT_NE(pending_row.value_or("").find("Feishu reply API returned HTTP 500 Internal Server Error"),
            std::string::npos);

  refusing = false;
  ASSERT_EQ(wait_for("POST", feishu_reply_path("om_2")).size(), 1u);
  ASSERT_EQ(wait_count(2, "SELECT COUNT(*) FROM channel_turns WHERE delivery_state = 'delivered'"), 2);
  const auto order = reply_order(fake);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.back(), feishu_reply_path("om_2"));
  EXPECT_EQ(order[order.size() - 2], feishu_reply_path("om_1"));
  const auto first = fake.requests_to("POST", feishu_reply_path("om_1"));
  EXPECT_EQ(uuids(first).size(), 1u);
  EXPECT_NE(uuids(first), uuids(fake.requests_to("POST", feishu_reply_path("om_2"))));
  EXPECT_EQ(feishu_reply_text(first.back()), "agent says hi");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound' AND status = 'success' "
                     "AND error = ''"),
            2);
  // The page heard of each change of the first reply's row: failed while it
  // waited, sent in the end.
  const auto events = event_outline();
  const auto waiting = std::find(events.begin(), events.end(), "outbound:error");
  ASSERT_NE(waiting, events.end());
  EXPECT_NE(std::find(waiting, events.end(), "outbound:success"), events.end());
}

// A platform that never takes the reply: after the last try it is failed
// with its reason on the row and in the turn, and the conversation's next
// reply goes out after it.
TEST_F(ReplyPath, AfterTheLastTryTheReplyIsFailedWithItsReasonAndTheNextGoes) {
  set_reply_retries_for_testing(3, 20ms);
  put_feishu();
  fake.on("POST", feishu_reply_path("om_3"), ScriptedResponse::json_answer(503, {{"code", 1}}));
  fake.on("POST", feishu_reply_path("om_4"), ScriptedResponse::json_answer(200, {{"code", 0}}));
  for (const char* id : {"om_3", "om_4"}) {
    ASSERT_EQ(channels::feishu::handle_event_callback(app, feishu_callback(id, "oc_2")).status(), 200u);
  }
  ASSERT_EQ(wait_for("POST", feishu_reply_path("om_4")).size(), 1u);
  EXPECT_EQ(fake.requests_to("POST", feishu_reply_path("om_3")).size(), 3u);
  const std::string reason = "Not sent after 3 tries: Feishu reply API returned HTTP 503 Service Unavailable";
  EXPECT_EQ(db.text("SELECT status || ':' || error FROM channel_messages WHERE direction = 'outbound' ORDER BY "
                    "created_at, rowid LIMIT 1"),
            "error:" + reason);
  EXPECT_EQ(db.text("SELECT state || ':' || delivery_state || ':' || send_attempts || ':' || delivery_error FROM "
                    "channel_turns ORDER BY created_at, rowid LIMIT 1"),
            "done:failed:3:" + reason);
  EXPECT_EQ(reply_order(fake).back(), feishu_reply_path("om_4"));
}

// The platform is down when the program ends and up when it starts again:
// the pending reply is taken up at start and sent, with the key it had.
TEST_F(ReplyPath, APendingReplyIsSentAfterARestart) {
  set_reply_retries_for_testing(5, 60s);
  put_feishu();
  std::atomic<bool> down{true};
  fake.set_responder([&](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.find("/reply") == std::string::npos) return std::nullopt;
    return down ? ScriptedResponse::json_answer(500, {{"code", 1}}) : ScriptedResponse::json_answer(200, {{"code", 0}});
  });
  ASSERT_EQ(channels::feishu::handle_event_callback(app, feishu_callback("om_5", "oc_3")).status(), 200u);
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE delivery_state = 'pending'"), 1);

  // The program ends: its waiting retry goes with it.
  ASSERT_TRUE(channels::runtime::wait_for_channel_work(10s));
  close_state();
  down = false;
  open_state();
  // The next try was due a minute after the failure: this start comes after
  // that, and sends it at once.
  struct Later {
    Later() {
      util::set_clock_for_testing([] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + 120000;
      });
    }
    ~Later() { util::set_clock_for_testing({}); }
  } later;
  channels::runtime::resume_turns(app);
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE delivery_state = 'delivered'"), 1);
  const auto sent = fake.requests_to("POST", feishu_reply_path("om_5"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(uuids(sent).size(), 1u);
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound' AND status = "
                          "'success' AND error = ''"),
            1);
}

// A start finds a reply "sending": the program ended while its request was
// out, and the platform may have it. Feishu drops a repeat of the key, so it
// is sent again whatever came before; SaleSmartly cannot, so it is not sent
// again: its row reads "error" with the reason.
TEST_F(ReplyPath, AReplyCutShortWhileSendingIsSentAgainOnlyAsThePlatformAllows) {
  put_feishu();
  put_channel("ch_s", "salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
  fake.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));
  fake.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.find("/reply") != std::string::npos) return ScriptedResponse::json_answer(200, {{"code", 0}});
    return std::nullopt;
  });
  auto salesmartly = [&](const std::string& id) {
    const json body = {{"project_id", 1}, {"chat_user_id", "v-" + id}, {"message", "hello"}, {"message_type", 1},
                       {"robot_id", 2},   {"robot_name", "Bot"},      {"channel", 3},        {"channel_id", 4},
                       {"module", "chat"}, {"msg_id", id}};
    return channels::salesmartly::handle_webhook(app, std::string("sec"), body.dump());
  };
  struct Case {
    std::string name;
    std::string message_id;
    int64_t restarts_before;  // restarts already met while sending this reply
    bool sent_again;
  };
  const std::vector<Case> cases = {
      {"feishu, first restart", "om_a", 0, true},
      {"feishu, third restart", "om_b", 2, true},
      {"salesmartly, first restart", "sm_a", 0, false},
      {"salesmartly, second restart", "sm_b", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool feishu = c.message_id.rfind("om_", 0) == 0;
    auto sent_so_far = [&] {
      return feishu ? fake.requests_to("POST", feishu_reply_path(c.message_id)).size()
                    : fake.requests_to("POST", "/custom-robot/webhook").size();
    };
    const size_t before = sent_so_far();
    auto answer = feishu ? channels::feishu::handle_event_callback(app, feishu_callback(c.message_id, "oc-" + c.message_id))
                         : salesmartly(c.message_id);
    ASSERT_EQ(answer.status(), 200u) << answer.error();
    const std::string turn = db.text("SELECT id FROM channel_messages WHERE external_message_id = ?1", c.message_id)
                                 .value_or("");
    ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE inbound_message_id = ?1 AND delivery_state = "
                            "'delivered'",
                         turn),
              1);
    ASSERT_EQ(sent_so_far(), before + 1);
    // As a kill during the request leaves it.
    db.exec("UPDATE channel_turns SET state = 'queued', delivery_state = 'sending', send_crashes = ?2 WHERE "
            "inbound_message_id = ?1",
            turn, c.restarts_before);

    channels::runtime::resume_turns(app);
    ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE inbound_message_id = ?1 AND state = 'done'",
                         turn),
              1);
    EXPECT_EQ(sent_so_far(), before + (c.sent_again ? 2 : 1));
    EXPECT_EQ(db.text("SELECT delivery_state FROM channel_turns WHERE inbound_message_id = ?1", turn),
              c.sent_again ? "delivered" : "failed");
    if (feishu) {
      EXPECT_EQ(uuids(fake.requests_to("POST", feishu_reply_path(c.message_id))).size(), 1u);
    }
    if (!c.sent_again) {
      EXPECT_EQ(db.text("SELECT cm.status || ':' || cm.error FROM channel_turns t JOIN channel_messages cm ON cm.id = "
                        "t.outbound_message_id WHERE t.inbound_message_id = ?1",
                        turn),
                "error:The program stopped while sending this reply; it may already have arrived, so it is not "
                "sent again.");
    }
  }
}
