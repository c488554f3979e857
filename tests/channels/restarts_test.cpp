// Channel turns across the program's ends and starts. A planned end (SIGTERM,
// the window closed) is no failure of the message: the turn it stops, and
// the ones behind it, run again at the next start, answered once, with no
// apology and no run counted. A run counts only once it is about to ask the
// model, so a crash while a turn waits for the start-up catalogue sync costs
// it nothing.
//
// The crash cases run the channel runtime in a child process (this test
// binary again, running only RestartHost's disabled test with the
// environment below) on the test's database and kill it with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "adapters/reply_path_fixture.h"
#include "app/app_state.h"
#include "channels/feishu_callback.h"
#include "channels/turn_queue.h"
#include "chat/program_end.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "skills/startup_sync.h"
#include "startup/setup.h"
#include "support/state_on_file.h"

namespace {

using namespace std::chrono_literals;
using channels_test::kCompletions;
using fakes::ScriptedResponse;

constexpr const char* kHostDb = "VELTRIN_TEST_RESTART_DB";
constexpr const char* kHostChannel = "VELTRIN_TEST_RESTART_CHANNEL";
constexpr const char* kHostTexts = "VELTRIN_TEST_RESTART_TEXTS";          // JSON list of messages to take in
constexpr const char* kHostCatalogue = "VELTRIN_TEST_RESTART_CATALOGUE";  // "synced" or "never"
constexpr const char* kHostUntil = "VELTRIN_TEST_RESTART_UNTIL";          // "done", "killed" or "ended"

}  // namespace

// The child: starts as the program does (the start-up sync announced before
// anything can reply, unfinished turns taken up before new messages), takes
// the messages in, then runs until it is killed, or with "done" until every
// turn is done, or with "ended" until a reply is being generated, which it
// ends the way the program ends on SIGTERM or a closed window. With "never"
// the catalogue sync never comes, as when the program dies in the first
// seconds of a start.
TEST(RestartHost, DISABLED_Run) {
  const std::string db_file = support::environment(kHostDb);
  if (db_file.empty()) GTEST_SKIP() << "runs only as the child of a restart test";
  auto opened = support::state_on_file(db_file);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto state = opened.take_value();
  app::AppHandle app(std::make_shared<FakeShell>());
  skills::expect_startup_sync();
  app.manage(state);
  if (support::environment(kHostCatalogue) == "synced") {
    std::thread([app] {
      skills::wait_for_sync_request(1h);
      skills::run_startup_sync(app, 0ms);
    }).detach();
  }

  channels::runtime::resume_turns(app);
  for (const auto& text : json::parse(support::environment(kHostTexts))) {
    channels::ChannelMessageInput m;
    m.channelId = support::environment(kHostChannel);
    m.externalConversationId = "conv-restart";
    m.senderName = "Ann";
    m.content = text.get<std::string>();
    auto intake = channels::runtime::take_in(app, *state, std::move(m), "Failed", {});
    ASSERT_EQ(intake.kind, channels::runtime::Intake::Kind::Queued) << intake.error;
  }
  const std::string until = support::environment(kHostUntil);
  if (until == "ended") {
    auto asked = [&] {
      auto guard = state->db.lock();
      return (*guard)
                 ->query_int("SELECT COUNT(*) FROM message_run_steps WHERE phase = 'model_request'")
                 .value_or(0) > 0;
    };
    for (int i = 0; i < 1200 && !asked(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // the request is out and streaming
    // As main ends: the way out, then the process, at once.
    startup::stop_children(app);
    std::_Exit(0);
  }
  const bool until_done = until == "done";
  for (int i = 0; i < 1200; ++i) {
    if (until_done) {
      auto guard = state->db.lock();
      if ((*guard)->query_int("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'").value_or(1) == 0) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // No clean-up: the program ends this way too.
  std::_Exit(until_done ? 0 : 1);
}

namespace {

// ---- a planned end, in this process --------------------------------------

class PlannedEnd : public adapters_test::ReplyPath {
 protected:
  void SetUp() override {
    ReplyPath::SetUp();
    if (HasFatalFailure()) return;
    put_feishu();
    fake.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
      if (r.path.find("/reply") != std::string::npos) return ScriptedResponse::json_answer(200, {{"code", 0}});
      return std::nullopt;
    });
  }
  void TearDown() override {
    chat::program_end::resume_for_testing();
    ReplyPath::TearDown();
  }

  /// The turn of the Feishu message `message_id`: "<state>:<delivery state>:<runs counted>".
  std::string turn_of(const std::string& message_id) {
    return db
        .text("SELECT t.state || ':' || t.delivery_state || ':' || t.attempts FROM channel_turns t JOIN "
              "channel_messages cm ON cm.id = t.inbound_message_id WHERE cm.external_message_id = ?1",
              message_id)
        .value_or("none");
  }
};

// The program ends (as main does on SIGTERM, SIGINT, SIGHUP or the window
// closing) while the model streams the reply to the first of two messages of
// one conversation. Neither is answered nor counted: the first keeps its user
// message and the partial reply the session shows marked incomplete, the
// second was never started. The next start answers each once, in order, and
// the platform never sees an apology.
TEST_F(PlannedEnd, TurnsTheEndStopsAreAnsweredOnceAtTheNextStartWithoutAnApology) {
  auto held = ScriptedResponse::event_stream({"data: " + channels_test::sse_piece("Half an ans") + "\n\n"});
  held.chunks.push_back({"data: " + channels_test::sse_piece("swer") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);
  const std::vector<std::pair<std::string, std::string>> messages = {{"om_e1", "first question"},
                                                                     {"om_e2", "second question"}};
  for (const auto& [id, text] : messages) {
    auto answer = channels::feishu::handle_event_callback(app, adapters_test::feishu_callback(id, "oc_e", text));
    ASSERT_EQ(answer.status(), 200u) << answer.error();
  }
  ASSERT_EQ(wait_for("POST", kCompletions).size(), 1u);
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) {
    for (const auto& e : shell->events_named("chat_delta")) {
      if (e.payload.value("delta", "") == "Half an ans") return true;
    }
    return false;
  }));

  chat::program_end::stop_replies();
  ASSERT_TRUE(channels::runtime::TurnQueue::shared().wait_until_idle(30s));

  EXPECT_EQ(turn_of("om_e1"), "queued:received:0");
  EXPECT_EQ(turn_of("om_e2"), "queued:received:0");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound'"), 0);
  for (const auto& [id, text] : messages) {
    EXPECT_TRUE(fake.requests_to("POST", adapters_test::feishu_reply_path(id)).empty()) << id;
  }
  EXPECT_EQ(db.text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT * FROM messages WHERE session_id "
                    "IN (SELECT session_id FROM channel_bindings) ORDER BY created_at, rowid)"),
            "user:first question|assistant:Half an ans");

  // The next start.
  chat::program_end::resume_for_testing();
  fake.release_stalls();
  reply_with("the whole answer");
  channels::runtime::resume_turns(app);
  ASSERT_EQ(wait_count(0, "SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'"), 0);
  for (const auto& [id, text] : messages) {
    SCOPED_TRACE(id);
    EXPECT_EQ(turn_of(id), "done:delivered:1");
    const auto sent = fake.requests_to("POST", adapters_test::feishu_reply_path(id));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(adapters_test::feishu_reply_text(sent[0]), "the whole answer");
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'first question'"), 1);
  EXPECT_EQ(fake.requests_to("POST", kCompletions).size(), 3u);
}

// ---- where a run starts counting ---------------------------------------------

class Restarts : public channels_test::ChannelsDb {
 protected:
  void TearDown() override {
    EXPECT_TRUE(channels::runtime::TurnQueue::shared().wait_until_idle(60s));
    fake.release_stalls();
    ChannelsDb::TearDown();
  }

  int64_t attempts() { return db.count("SELECT attempts FROM channel_turns"); }

  /// Starts the child on this test's database.
  process::Child start(const std::string& channel, const std::vector<std::string>& texts, const char* catalogue,
                       const char* until) {
    process::Command command({std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=RestartHost.DISABLED_Run", "--gtest_also_run_disabled_tests"});
    command.env = {{kHostDb, db_file().string()},
                   {kHostChannel, channel},
                   {kHostTexts, json(texts).dump()},
                   {kHostCatalogue, catalogue},
                   {kHostUntil, until}};
    auto child = process::Child::start(command, {process::Stdio::Null, process::Stdio::Null, process::Stdio::Inherit});
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(child).value();
  }

  static void wait_success(process::Child& child, const char* what) {
    auto ended = child.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(ended->success()) << what;
  }

  std::string turn() {
    return db.text("SELECT state || ':' || delivery_state || ':' || attempts FROM channel_turns").value_or("none");
  }

  static void kill(process::Child& child) {
    ASSERT_TRUE(child.kill().ok());
    auto ended = child.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->signal, SIGKILL);
  }

  /// Waits (bounded) until `sql` counts at least `expected`.
  bool wait_at_least(int64_t expected, const std::string& sql) {
    for (int i = 0; i < 600; ++i) {
      if (db.count(sql) >= expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// In one process: a turn that waits for the start-up sync has stored its
// user message and opened its run, yet counts nothing until the sync lets it
// ask the model.
TEST_F(Restarts, ATurnCountsItsRunOnlyWhenItAsksTheModel) {
  reply_with("after the sync");
  auto channel = open_channel();
  skills::expect_startup_sync();
  auto taken = take_in(message(channel, "are you open?"));
  ASSERT_EQ(taken.intake.kind, channels::runtime::Intake::Kind::Queued) << taken.intake.error;
  ASSERT_TRUE(wait_at_least(1, "SELECT COUNT(*) FROM message_run_steps WHERE phase = 'prepare_context'"));
  EXPECT_EQ(taken.outcome.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(attempts(), 0);
  EXPECT_TRUE(fake.requests().empty());

  skills::run_startup_sync(app, 0ms);
  ASSERT_EQ(taken.outcome.wait_for(30s), std::future_status::ready);
  auto outcome = taken.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->replyContent, "after the sync");
  EXPECT_EQ(attempts(), 1);
}

// Two starts killed while the turn waits for the start-up sync (the program
// died in its first seconds): neither cost the message a run, so the third
// start answers it instead of sending the apology for a message that kills
// the program. The model is asked once in all.
TEST_F(Restarts, KillsWhileATurnWaitsForTheStartCostItNothing) {
  reply_with("we open at nine");
  auto channel = open_channel();
  const std::string running_runs = "SELECT COUNT(*) FROM message_run_steps WHERE phase = 'prepare_context'";

  auto first = start(channel, {"are you open?"}, "never", "killed");
  ASSERT_TRUE(wait_at_least(1, running_runs));
  std::this_thread::sleep_for(200ms);  // into the wait for the catalogue
  kill(first);
  auto second = start(channel, {}, "never", "killed");
  ASSERT_TRUE(wait_at_least(2, running_runs));
  std::this_thread::sleep_for(200ms);
  kill(second);
  EXPECT_EQ(turn(), "queued:received:0");
  EXPECT_TRUE(fake.requests().empty());

  auto third = start(channel, {}, "synced", "done");
  wait_success(third, "the third start did not finish the turn");
  EXPECT_EQ(turn(), "done:delivered:1");
  const std::string outcome = db.text("SELECT outcome_json FROM channel_turns").value_or("");
  EXPECT_NE(outcome.find("we open at nine"), std::string::npos) << outcome;
  EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE direction = 'inbound'"), "success");
  EXPECT_EQ(fake.requests_to("POST", kCompletions).size(), 1u);
}

// The way out as main takes it, in a process that ends right after it: the
// turn whose reply the end stopped has put itself back (no outcome, its run
// not counted) before the process is gone, and the next start answers it.
TEST_F(Restarts, TheWayOutPutsAStoppedTurnBackBeforeTheProcessEnds) {
  auto held = ScriptedResponse::event_stream({"data: " + channels_test::sse_piece("We open") + "\n\n"});
  held.chunks.push_back({"data: " + channels_test::sse_piece(" at nine") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);
  auto channel = open_channel();

  auto first = start(channel, {"are you open?"}, "synced", "ended");
  wait_success(first, "the first start did not end as the program does");
  EXPECT_EQ(turn(), "queued:received:0");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound'"), 0);
  // The stopped reply is in the session, marked incomplete, as the chat page's.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE label = 'Reply incomplete' AND status = 'error' "
                     "AND message_id IN (SELECT id FROM messages WHERE role = 'assistant')"),
            1);

  fake.release_stalls();
  reply_with("we open at nine");
  auto second = start(channel, {}, "synced", "done");
  wait_success(second, "the next start did not finish the turn");
  EXPECT_EQ(turn(), "done:delivered:1");
  const std::string outcome = db.text("SELECT outcome_json FROM channel_turns").value_or("");
  EXPECT_NE(outcome.find("we open at nine"), std::string::npos) << outcome;
}

}  // namespace
