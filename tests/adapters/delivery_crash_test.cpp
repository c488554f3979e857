// The channel pipeline in a child process on a real database, killed with
// SIGKILL and started again, as the program is: a reply whose request the
// platform was holding reaches the user once (every try carries its key),
// and only a turn that was running when the program died counts the death.
//
// The child is this test binary again, running only DeliveryHost's disabled
// test with the environment below; on its own that test does nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "adapters/reply_path_fixture.h"
#include "app/app_state.h"
#include "channels/feishu_callback.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/state_on_file.h"

using namespace adapters_test;

namespace {

constexpr const char* kHostDb = "VELTRIN_TEST_HOST_DB";        // the database file
constexpr const char* kHostPosts = "VELTRIN_TEST_HOST_POSTS";  // JSON list of Feishu callback bodies
constexpr const char* kHostUntil = "VELTRIN_TEST_HOST_UNTIL";  // "done": end once no turn is left

}  // namespace

// The child: starts as the program starts (unfinished turns taken up first),
// takes the callbacks in, then runs until it is killed, or with "done" until
// every turn is done.
TEST(DeliveryHost, DISABLED_Run) {
  const std::string db_file = support::environment(kHostDb);
  if (db_file.empty()) GTEST_SKIP() << "runs only as the child of a delivery crash test";
  auto opened = support::state_on_file(db_file);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto state = opened.take_value();
  app::AppHandle app(std::make_shared<FakeShell>());
  app.manage(state);

  channels::runtime::resume_turns(app);
  for (const auto& body : json::parse(support::environment(kHostPosts))) {
    auto answer = channels::feishu::handle_event_callback(app, body.get<std::string>());
    ASSERT_EQ(answer.status(), 200u) << answer.error();
  }
  const bool until_done = support::environment(kHostUntil) == "done";
  for (int i = 0; i < 1200; ++i) {
    if (until_done) {
      auto guard = state->db.lock();
      if ((*guard)->query_int("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'").value_or(1) == 0) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // No clean-up: the program ends this way too, and a turn still running
  // must not meet the teardown of the libraries.
  std::_Exit(until_done ? 0 : 1);
}

namespace {

class DeliveryCrash : public ReplyPath {
 protected:
  void SetUp() override {
    ReplyPath::SetUp();
    if (HasFatalFailure()) return;
    put_feishu();
  }

  /// Starts the child on this test's database.
  process::Child start(const std::vector<std::string>& posts, bool until_done) {
    process::Command command({std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=DeliveryHost.DISABLED_Run", "--gtest_also_run_disabled_tests"});
    command.env = {{kHostDb, db_file().string()},
                   {kHostPosts, json(posts).dump()},
                   {kHostUntil, until_done ? "done" : "killed"},
                   {std::string(channels::endpoints::kFeishuApiBaseEnv), fake.origin() + "/open-apis"}};
    auto child = process::Child::start(command, {process::Stdio::Null, process::Stdio::Null, process::Stdio::Inherit});
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(child).value();
  }

  static void kill(process::Child& child) {
    ASSERT_TRUE(child.kill().ok());
    auto ended = child.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->signal, SIGKILL);
  }

  static void wait_done(process::Child& child) {
    auto ended = child.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(ended->success()) << "the restarted child did not finish every turn";
  }

  /// The turn of the Feishu message `message_id`: "<state>:<delivery state>:<runs cut short or made>".
  std::string turn_of(const std::string& message_id) {
    return db
        .text("SELECT t.state || ':' || t.delivery_state || ':' || t.attempts FROM channel_turns t JOIN "
              "channel_messages cm ON cm.id = t.inbound_message_id WHERE cm.external_message_id = ?1",
              message_id)
        .value_or("none");
  }
};

}  // namespace

// Three conversations get their replies generated; the platform holds every
// reply request (a slow network) and the program is killed meanwhile. The
// next start sends each reply again with the key of the first request, so
// the platform, which drops a repeated key, shows each user one reply; the
// replies are not generated again.
TEST_F(DeliveryCrash, HeldRepliesReachTheUserOnceAfterAKill) {
  std::atomic<bool> holding{true};
  fake.set_responder([&](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.find("/reply") == std::string::npos) return std::nullopt;
    return holding ? ScriptedResponse::stall() : ScriptedResponse::json_answer(200, {{"code", 0}});
  });
  const std::vector<std::string> ids = {"om_k1", "om_k2", "om_k3"};
  std::vector<std::string> posts;
  for (size_t i = 0; i < ids.size(); ++i) posts.push_back(feishu_callback(ids[i], "oc_k" + std::to_string(i)));

  auto first = start(posts, false);
  for (const auto& id : ids) ASSERT_EQ(wait_for("POST", feishu_reply_path(id)).size(), 1u) << id;
  kill(first);
  for (const auto& id : ids) EXPECT_EQ(turn_of(id), "queued:sending:1") << id;
  holding = false;
  fake.release_stalls();

  auto second = start({}, true);
  wait_done(second);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(turn_of(id), "done:delivered:1");
    const auto sent = fake.requests_to("POST", feishu_reply_path(id));
    ASSERT_EQ(sent.size(), 2u);
    const std::string key = sent[0].json_body().value("uuid", std::string());
    EXPECT_FALSE(key.empty());
    EXPECT_LE(key.size(), 50u);
    EXPECT_EQ(sent[1].json_body().value("uuid", std::string()), key);
    EXPECT_EQ(feishu_reply_text(sent[1]), "agent says hi");
  }
  std::set<std::string> keys;
  for (const auto& id : ids) keys.insert(fake.requests_to("POST", feishu_reply_path(id))[0].json_body()["uuid"]);
  EXPECT_EQ(keys.size(), ids.size());
  EXPECT_EQ(fake.requests_to("POST", channels_test::kCompletions).size(), ids.size());
}

// One conversation, three messages; the model holds the first. The program
// is killed twice while the first is being answered, its two successors
// waiting in line behind it. The first has then been cut short twice and is
// answered with one apology; the two behind it were never started, so the
// kills do not count against them, and they get their answers.
TEST_F(DeliveryCrash, OnlyTheTurnThatWasRunningCountsAKill) {
  fake.on("POST", channels_test::kCompletions, ScriptedResponse::stall());
  fake.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.find("/reply") != std::string::npos) return ScriptedResponse::json_answer(200, {{"code", 0}});
    return std::nullopt;
  });
  const std::vector<std::string> ids = {"om_r1", "om_r2", "om_r3"};
  std::vector<std::string> posts;
  for (const auto& id : ids) posts.push_back(feishu_callback(id, "oc_r"));

  auto first = start(posts, false);
  ASSERT_TRUE(fake.wait_for_requests(1, 30s));
  ASSERT_EQ(wait_count(3, "SELECT COUNT(*) FROM channel_turns"), 3);
  kill(first);
  fake.release_stalls();
  auto second = start({}, false);
  ASSERT_EQ(wait_count(2, "SELECT attempts FROM channel_turns t JOIN channel_messages cm ON cm.id = "
                          "t.inbound_message_id WHERE cm.external_message_id = 'om_r1'"),
            2);
  ASSERT_TRUE(fake.wait_for_requests(2, 30s));
  kill(second);
  fake.release_stalls();
  EXPECT_EQ(turn_of("om_r1"), "queued:received:2");
  EXPECT_EQ(turn_of("om_r2"), "queued:received:0");
  EXPECT_EQ(turn_of("om_r3"), "queued:received:0");
  const size_t generated_before = fake.requests_to("POST", channels_test::kCompletions).size();

  reply_with("the answer");
  auto third = start({}, true);
  wait_done(third);
  EXPECT_EQ(turn_of("om_r1"), "done:delivered:2");
  EXPECT_EQ(turn_of("om_r2"), "done:delivered:1");
  EXPECT_EQ(turn_of("om_r3"), "done:delivered:1");
  EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE external_message_id = 'om_r1'"), "error");
  // The first is not run a third time; the others once each.
  EXPECT_EQ(fake.requests_to("POST", channels_test::kCompletions).size(), generated_before + 2);
  struct Case {
    std::string id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"om_r1", "Temporarily unable to reply. Please try again later."},
                                         {"om_r2", "the answer"},
                                         {"om_r3", "the answer"}}) {
    const auto sent = fake.requests_to("POST", feishu_reply_path(c.id));
    ASSERT_EQ(sent.size(), 1u) << c.id;
    EXPECT_EQ(feishu_reply_text(sent[0]), c.text) << c.id;
  }
}
