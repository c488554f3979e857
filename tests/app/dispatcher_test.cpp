#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "fakes/fake_shell.h"
#include "support/gate.h"

namespace {

using namespace std::chrono_literals;

// Collects answers from any thread.
class Answers {
 public:
  app::Dispatcher::Reply reply_for(std::string name) {
    return [this, name](Result<json> answer) {
      std::lock_guard lock(mutex_);
      answers_[name].push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  bool wait_for_count(size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return total() >= count; });
  }
  std::vector<Result<json>> of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answers_[name];
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return total();
  }

 private:
  size_t total() const {
    size_t n = 0;
    for (const auto& [name, list] : answers_) n += list.size();
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Result<json>>> answers_;
};

bool is_required(app::ArgKind kind) {
  using K = app::ArgKind;
  return kind == K::Text || kind == K::Bool || kind == K::Int || kind == K::TextList || kind == K::Input;
}

class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() : shell_(std::make_shared<FakeShell>()), app_(shell_), table_(std::make_shared<app::CommandTable>()) {}

  void register_state() {
    auto state = std::make_shared<AppState>();
    auto connection = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(connection.ok());
    *state->db.lock().value() = std::move(connection).value();
    ASSERT_TRUE(app_.manage(state));
  }

  app::Dispatcher dispatcher() { return app::Dispatcher(table_, app_); }

  // Invokes a sync command and returns its answer.
  Result<json> call(const std::string& name, const json& args) {
    std::optional<Result<json>> answer;
    bool handled = dispatcher().invoke(name, args, [&](Result<json> r) { answer = std::move(r); });
    EXPECT_TRUE(handled);
    if (!answer) return fail("no answer before invoke returned");
    return std::move(*answer);
  }

  std::shared_ptr<FakeShell> shell_;
  app::AppHandle app_;
  std::shared_ptr<app::CommandTable> table_;
};

TEST_F(DispatcherTest, EveryNameIsAnsweredOnceSyncBeforeReturning) {
  register_state();
  const auto& specs = table_->specs();
  ASSERT_EQ(specs.size(), 137u);
  Answers answers;
  size_t sync_answered_in_call = 0;
  for (const auto& spec : specs) {
    std::string name(spec.name);
    ASSERT_TRUE(dispatcher().invoke(name, json::object(), answers.reply_for(name))) << name;
    if (spec.mode == app::Mode::Sync) {
      EXPECT_EQ(answers.of(name).size(), 1u) << name << " did not answer inside the call";
      ++sync_answered_in_call;
    }
  }
  EXPECT_EQ(sync_answered_in_call, 108u);
  ASSERT_TRUE(answers.wait_for_count(137));
  for (const auto& spec : specs) {
    std::string name(spec.name);
    auto got = answers.of(name);
    ASSERT_EQ(got.size(), 1u) << name;
    ASSERT_FALSE(got[0].ok()) << name;
    // No handler is installed in a bare table: a command with a required key
    // stops at the first one, the others reach "not available".
    std::string expected = "command `" + name + "` is not available yet";
    for (const auto& arg : spec.args) {
      if (is_required(arg.kind)) {
        expected = "missing required key " + std::string(arg.key);
        break;
      }
    }
    EXPECT_NE(got[0].error().find(expected), std::string::npos) << name << ": " << got[0].error();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.count(), 137u) << "some command answered twice";
}

TEST_F(DispatcherTest, NearMissNamesAreUnknownAndRunNothing) {
  register_state();
  std::atomic<int> runs{0};
  table_->set_handler("list_tasks", [&](const app::Call&) -> Result<json> {
    ++runs;
    return json::array();
  });
  int replies = 0;
  for (std::string name : {"LIST_TASKS", "List_tasks", "list_task", "list_tasks ", " list_tasks", "", "listTasks"}) {
    EXPECT_FALSE(dispatcher().invoke(name, json::object(), [&](Result<json>) { ++replies; })) << name;
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(replies, 0);
  EXPECT_TRUE(call("list_tasks", json::object()).ok());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(DispatcherTest, AsyncArgumentErrorArrivesAfterInvokeReturned) {
  register_state();
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::optional<bool> saw_return;
  std::optional<Result<json>> answer;
  auto reply = [&](Result<json> r) {
    std::unique_lock lock(mutex);
    // Inside the call this wait can only time out.
    saw_return = changed.wait_for(lock, 5s, [&] { return returned; });
    answer = std::move(r);
    changed.notify_all();
  };
  ASSERT_TRUE(dispatcher().invoke("send_message", json{{"sessionId", "s1"}, {"content", "hi"}}, reply));
  {
    std::unique_lock lock(mutex);
    returned = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return answer.has_value(); }));
  }
  EXPECT_TRUE(*saw_return) << "the async command answered inside invoke";
  ASSERT_FALSE(answer->ok());
  EXPECT_NE(answer->error().find("`requestId`"), std::string::npos) << answer->error();
  EXPECT_NE(answer->error().find("`send_message`"), std::string::npos) << answer->error();
}

// A handler that throws while it holds the database lock (here with a
// transaction of its own still open) fails only its own call: the next
// holder rolls the transaction back, and the command after it works.
TEST_F(DispatcherTest, AFaultUnderTheDatabaseLockFailsOnlyItsOwnCall) {
  register_state();
  ASSERT_TRUE(app_.state()->db.lock().value()->exec_batch("CREATE TABLE t (x)").ok());
  table_->set_handler("delete_agent", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    (void)db->exec_batch("BEGIN; INSERT INTO t VALUES (1)");
    throw std::runtime_error("handler fault");
  });
  table_->set_handler("list_sessions", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    return json(TRY(db->query_int("SELECT COUNT(*) FROM t")));
  });
  table_->set_handler("create_session", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    TRY(db->execute("INSERT INTO t VALUES (2)"));
    return json(nullptr);
  });
  table_->set_handler("send_message", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    throw 42;
  });

  auto faulted = call("delete_agent", json{{"agentId", "a"}});
  ASSERT_FALSE(faulted.ok());
  EXPECT_NE(faulted.error().find("handler fault"), std::string::npos);
  auto after = call("list_sessions", json::object());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value(), 0) << "the failed handler's insert was kept";
  // No transaction is left open to swallow the next command's write.
  ASSERT_TRUE(call("create_session", json{{"agentId", "a"}}).ok());
  EXPECT_TRUE(app_.state()->db.lock().value()->exec_batch("BEGIN; ROLLBACK").ok());

  // A throw on a runtime thread is answered too, and the next command works.
  Answers answers;
  json args{{"sessionId", "s"}, {"content", "c"}, {"requestId", "r"}};
  ASSERT_TRUE(dispatcher().invoke("send_message", args, answers.reply_for("send_message")));
  ASSERT_TRUE(answers.wait_for_count(1));
  ASSERT_FALSE(answers.of("send_message")[0].ok());
  auto counted = call("list_sessions", json::object());
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(counted.value(), 1);
}

TEST_F(DispatcherTest, RealRowsDecodeByTheirKinds) {
  register_state();
  table_->set_handler("sherpa_get_status", [](const app::Call& call) -> Result<json> {
    return json(call.args.flag("includeDiskBytes"));
  });
  table_->set_handler("list_messages_before", [](const app::Call& call) -> Result<json> {
    auto limit = call.args.opt_uint("limit");
    return json{{"before", call.args.integer("beforeCreatedAt")}, {"limit", limit ? json(*limit) : json(nullptr)}};
  });
  table_->set_handler("sherpa_add_audio", [](const app::Call&) -> Result<json> { return json(nullptr); });

  EXPECT_EQ(call("sherpa_get_status", json{{"includeDiskBytes", nullptr}}).value(), false);
  EXPECT_EQ(call("sherpa_get_status", json::object()).value(), false);
  EXPECT_EQ(call("sherpa_get_status", json{{"includeDiskBytes", true}}).value(), true);
  EXPECT_EQ(call("list_messages_before", json{{"sessionId", "s"}, {"beforeCreatedAt", 5}, {"limit", nullptr}}).value(),
            (json{{"before", 5}, {"limit", nullptr}}));

  struct Bad {
    const char* command;
    json args;
    const char* key;
  };
  const Bad bad[] = {
      {"list_messages_before", {{"sessionId", 1}, {"beforeCreatedAt", 5}}, "sessionId"},
      {"list_messages_before", {{"sessionId", "s"}, {"beforeCreatedAt", 5}, {"limit", 1.5}}, "limit"},
      {"list_messages_before", {{"sessionId", "s"}, {"beforeCreatedAt", 5}, {"limit", -1}}, "limit"},
      {"list_messages_before", {{"session_id", "s"}, {"beforeCreatedAt", 5}}, "sessionId"},
      {"sherpa_add_audio", {{"pcmBase64", ""}, {"sampleRate", -1}}, "sampleRate"},
  };
  for (const auto& b : bad) {
    auto answer = call(b.command, b.args);
    ASSERT_FALSE(answer.ok()) << b.command << " " << b.args.dump();
    EXPECT_NE(answer.error().find("`" + std::string(b.key) + "`"), std::string::npos) << answer.error();
  }
}

// On the ordered lane sync calls leave the caller at once, still run one at
// a time in call order (each answered before the next starts), and a stuck
// one holds back neither the caller nor async commands that read no state.
// An item that throws ends itself, not the lane.
TEST_F(DispatcherTest, TheOrderedLaneKeepsCallOrderWithoutHoldingTheCaller) {
  register_state();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::set<std::thread::id> sync_threads;
  bool released = false;
  auto note = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    log.push_back(line);
    changed.notify_all();
  };
  auto sync_handler = [&](const std::string& name) {
    return [&, name](const app::Call&) -> Result<json> {
      {
        std::unique_lock lock(mutex);
        sync_threads.insert(std::this_thread::get_id());
        if (name == "clear_app_logs") changed.wait(lock, [&] { return released; });
      }
      note("run " + name);
      return json(name);
    };
  };
  const char* ordered[] = {"clear_app_logs", "sherpa_delete_all", "sherpa_cancel_session"};
  for (const char* name : ordered) {
    ASSERT_EQ(table_->find(name)->lane, app::Lane::Ordered) << name;
    table_->set_handler(name, sync_handler(name));
  }
  table_->set_handler("select_workspace_directory", [](const app::Call&) -> Result<json> { return json("async"); });

  auto started = app::CommandLanes::start();
  ASSERT_TRUE(started.ok()) << started.error();
  std::shared_ptr<app::CommandLanes> lanes = started.take_value();
  lanes->post([] { throw std::runtime_error("an item that fails"); });
  auto dispatcher = std::make_unique<app::Dispatcher>(table_, app_, lanes);
  auto reply = [&](const std::string& name) { return [&, name](Result<json> r) { note("answer " + name + " " + jsonx::dump(r.value())); }; };
  for (const char* name : ordered) ASSERT_TRUE(dispatcher->invoke(name, json::object(), reply(name)));
  // The first sync call is stuck; the caller got control back and an async
  // command still answers.
  ASSERT_TRUE(dispatcher->invoke("select_workspace_directory", json::object(), reply("select_workspace_directory")));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"answer select_workspace_directory \"async\""});
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return log.size() == 7; }));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"answer select_workspace_directory \"async\"", "run clear_app_logs",
                                           "answer clear_app_logs \"clear_app_logs\"", "run sherpa_delete_all",
                                           "answer sherpa_delete_all \"sherpa_delete_all\"", "run sherpa_cancel_session",
                                           "answer sherpa_cancel_session \"sherpa_cancel_session\""}));
  ASSERT_EQ(sync_threads.size(), 1u) << "ordered commands ran on more than one thread";
  EXPECT_NE(*sync_threads.begin(), std::this_thread::get_id());

  // A call still queued when the dispatcher and its lanes go away is answered.
  {
    std::lock_guard lock(mutex);
    released = false;
  }
  ASSERT_TRUE(dispatcher->invoke("clear_app_logs", json::object(), reply("clear_app_logs")));
  ASSERT_TRUE(dispatcher->invoke("sherpa_delete_all", json::object(), reply("sherpa_delete_all")));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  dispatcher.reset();
  lanes.reset();  // the last owner of the lanes: joins once every queue is empty
  release.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(log.back(), "answer sherpa_delete_all \"sherpa_delete_all\"");
}

// Nothing quick waits behind something slow. Stop (a quick command) answers
// while an ordered command is stuck; a read waits only for the ordered
// commands called before it; a command that left the ordered lane holds back
// neither later ordered commands nor reads, while one that did not leave it
// keeps its place in line.
TEST_F(DispatcherTest, NothingQuickWaitsBehindASlowCommand) {
  register_state();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answered;
  std::set<std::string> released;
  auto held = [&](const std::string& name, bool leave) {
    return [&, name, leave](const app::Call& call) -> Result<json> {
      if (leave) call.leave_lane();
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released.contains(name); });
      return json(name);
    };
  };
  auto quick = [](const app::Call& call) -> Result<json> { return json(call.name); };
  table_->set_handler("clear_app_logs", held("clear_app_logs", false));                 // Ordered
  table_->set_handler("test_mcp_server", held("test_mcp_server", true));                // Leaves, leaves
  table_->set_handler("refresh_mcp_server_tools", held("refresh_mcp_server_tools", false));  // Leaves, stays
  for (const char* name : {"cancel_generation", "list_sessions", "list_agents", "sherpa_delete_all"}) {
    table_->set_handler(name, quick);
  }
  EXPECT_EQ(table_->find("cancel_generation")->lane, app::Lane::Quick);
  EXPECT_EQ(table_->find("list_sessions")->lane, app::Lane::Read);
  EXPECT_EQ(table_->find("test_mcp_server")->lane, app::Lane::Leaves);

  auto lanes = app::CommandLanes::start().take_value();
  app::Dispatcher dispatcher(table_, app_, lanes);
  auto invoke = [&](const std::string& name, json args = json::object()) {
    ASSERT_TRUE(dispatcher.invoke(name, args, [&, name](Result<json> r) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.error();
      std::lock_guard lock(mutex);
      answered.push_back(name);
      changed.notify_all();
    }));
  };
  auto wait_answered = [&](const std::vector<std::string>& expected) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return answered.size() >= expected.size(); }));
    EXPECT_EQ(answered, expected);
  };
  auto release = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  };

  // An ordered command is stuck: Stop answers, the read called after it waits.
  invoke("clear_app_logs");
  invoke("list_sessions");
  invoke("cancel_generation", {{"requestId", "r"}});
  wait_answered({"cancel_generation"});
  release("clear_app_logs");
  wait_answered({"cancel_generation", "clear_app_logs", "list_sessions"});

  // A command that left the lane waits on its peer: what comes after it runs.
  answered.clear();
  invoke("test_mcp_server", {{"id", "m"}});
  invoke("sherpa_delete_all");
  invoke("list_agents");
  invoke("cancel_generation", {{"requestId", "r"}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return answered.size() == 3; }));
    std::multiset<std::string> early(answered.begin(), answered.end());
    EXPECT_EQ(early, (std::multiset<std::string>{"sherpa_delete_all", "list_agents", "cancel_generation"}));
  }
  release("test_mcp_server");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return answered.size() == 4; }));
    EXPECT_EQ(answered.back(), "test_mcp_server");
  }

  // One that never leaves keeps the ordered commands behind it waiting.
  answered.clear();
  invoke("refresh_mcp_server_tools", {{"id", "m"}});
  invoke("sherpa_delete_all");
  invoke("cancel_generation", {{"requestId", "r"}});
  wait_answered({"cancel_generation"});
  release("refresh_mcp_server_tools");
  wait_answered({"cancel_generation", "refresh_mcp_server_tools", "sherpa_delete_all"});
}

// A read waits only for the ordered commands called before it that write
// what it reads: a conversation's history answers while a knowledge upload
// holds the ordered lane, the knowledge list waits for it, and a change to
// the conversations queued behind the upload is still seen by the history
// read called after it. A read that waits holds no later read back.
TEST_F(DispatcherTest, ACommandWaitsOnlyForTheWritesOfWhatItTouches) {
  register_state();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answered;
  std::set<std::string> released;
  auto held = [&](const app::Call& call) -> Result<json> {
    const std::string name(call.name);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released.contains(name); });
    return json(name);
  };
  auto quick = [](const app::Call& call) -> Result<json> { return json(call.name); };
  table_->set_handler("create_knowledge", held);
  for (const char* name : {"list_knowledge", "list_sessions", "get_initial_session_payload", "rename_session"}) {
    table_->set_handler(name, quick);
  }
  ASSERT_EQ(table_->find("create_knowledge")->scope, app::Scope::Knowledge);
  ASSERT_EQ(table_->find("get_initial_session_payload")->scope, app::Scope::AllButKnowledge);
  ASSERT_EQ(table_->find("list_knowledge")->scope, app::Scope::Knowledge);

  auto lanes = app::CommandLanes::start().take_value();
  app::Dispatcher dispatcher(table_, app_, lanes);
  auto invoke = [&](const std::string& name, json args = json::object()) {
    ASSERT_TRUE(dispatcher.invoke(name, args, [&, name](Result<json> r) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.error();
      std::lock_guard lock(mutex);
      answered.push_back(name);
      changed.notify_all();
    }));
  };
  auto wait_answered = [&](const std::vector<std::string>& expected) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return answered.size() >= expected.size(); }));
    EXPECT_EQ(answered, expected);
  };
  auto release = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  };
  const json session = {{"sessionId", "s"}};
  // No row writes every part (the setup hook does): such an item goes
  // straight to the lanes, held like the handlers above.
  auto post_every_part = [&](const std::string& name) {
    lanes->post([&, name] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released.contains(name); });
      answered.push_back(name);
      changed.notify_all();
    }, app::Scope::All);
  };

  // The upload holds the ordered lane; the knowledge list, called first,
  // waits for it without keeping the history reads behind it.
  invoke("create_knowledge", {{"input", json::object()}});
  invoke("list_knowledge");
  invoke("get_initial_session_payload", session);
  invoke("list_sessions");
  wait_answered({"get_initial_session_payload", "list_sessions"});
  release("create_knowledge");
  wait_answered({"get_initial_session_payload", "list_sessions", "create_knowledge", "list_knowledge"});

  // A change to the conversations and a send called behind a held upload
  // go at once, the history read after them sees them; a write of every
  // part waits for the upload, and what comes after it of any part waits
  // for it.
  answered.clear();
  released.clear();
  for (const char* name : {"send_message", "select_message_attachments", "check_for_update", "delete_session"}) {
    table_->set_handler(name, quick);
  }
  ASSERT_EQ(table_->find("send_message")->scope, app::Scope::AllButKnowledge);
  auto answered_by_now = [&](size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return answered.size() >= count; }));
    return answered;
  };
  invoke("create_knowledge", {{"input", json::object()}});
  invoke("rename_session", {{"sessionId", "s"}, {"title", "t"}});
  invoke("send_message", {{"sessionId", "s"}, {"content", "c"}, {"requestId", "r"}});
  invoke("select_message_attachments", session);
  auto first = answered_by_now(3);
  EXPECT_EQ(first.front(), "rename_session") << "a send overtook the change called before it";
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
            (std::set<std::string>{"rename_session", "send_message", "select_message_attachments"}));
  invoke("list_sessions");
  answered_by_now(4);
  post_every_part("every part");
  invoke("check_for_update");
  invoke("delete_session", session);
  invoke("list_knowledge");
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered.size(), 4u) << answered.back() << " answered before the upload it follows";
  }
  release("create_knowledge");
  release("every part");
  const auto all = answered_by_now(9);
  const std::vector<std::string> later(all.begin() + 4, all.end());
  EXPECT_EQ(later.front(), "create_knowledge");
  EXPECT_EQ(later.at(1), "every part");
  EXPECT_EQ(std::set<std::string>(later.begin() + 2, later.end()),
            (std::set<std::string>{"check_for_update", "delete_session", "list_knowledge"}));

  // A write of any part holds every read of it.
  answered.clear();
  released.clear();
  post_every_part("every part");
  invoke("get_initial_session_payload", session);
  invoke("list_knowledge");
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answered.empty()) << answered.front() << " answered before the write it follows";
  }
  release("every part");
  // The two reads wait for the same write and then go in either order.
  const auto after_write = answered_by_now(3);
  EXPECT_EQ(after_write.front(), "every part");
  EXPECT_EQ(std::set<std::string>(after_write.begin() + 1, after_write.end()),
            (std::set<std::string>{"get_initial_session_payload", "list_knowledge"}));
}

// Quick rows are answered before setup may have registered the state, so
// none of them may need it, but the status answer, which waits for it.
TEST(CommandLanes, QuickRowsTakeNoState) {
  app::CommandTable table;
  for (const auto& spec : table.specs()) {
    if (spec.lane == app::Lane::Quick && spec.name != "app_status") {
      EXPECT_FALSE(spec.takes_state) << spec.name;
    }
    if (spec.lane != app::Lane::Ordered) {
      EXPECT_EQ(spec.mode, app::Mode::Sync) << spec.name;
    }
  }
}

using support::Gate;

// Opens its gates when it goes, so a test that fails early still lets the
// lanes it holds end (declared after them, it goes first).
struct OpenAtEnd {
  std::vector<Gate*> gates;
  ~OpenAtEnd() {
    for (Gate* gate : gates) gate->open();
  }
};

// The window runs setup first on the ordered lane. Calls that come before it
// registered the state get the state: a read and an ordered call queued
// behind it, an async call, and the status answer, which waits for setup off
// the quick lane, so Stop called after it answers while setup still runs.
TEST_F(DispatcherTest, WithLanesCallsBeforeSetupWaitForTheState) {
  auto has_state = [](const app::Call& call) -> Result<json> { return json(call.state != nullptr); };
  for (const char* name : {"app_status", "list_sessions", "check_for_update", "clear_app_logs", "cancel_generation"}) {
    table_->set_handler(name, has_state);
  }
  Answers answers;
  Gate setup_may_end;
  auto started = app::CommandLanes::start();
  ASSERT_TRUE(started.ok());
  std::shared_ptr<app::CommandLanes> lanes = started.take_value();
  lanes->post([&] {
    setup_may_end.pass();
    register_state();
  });
  OpenAtEnd at_end{{&setup_may_end}};
  app::Dispatcher dispatcher(table_, app_, lanes);
  ASSERT_TRUE(dispatcher.invoke("check_for_update", json::object(), answers.reply_for("async")));
  ASSERT_TRUE(dispatcher.invoke("list_sessions", json::object(), answers.reply_for("read")));
  ASSERT_TRUE(dispatcher.invoke("clear_app_logs", json::object(), answers.reply_for("ordered")));
  ASSERT_TRUE(dispatcher.invoke("app_status", json::object(), answers.reply_for("quick")));
  ASSERT_TRUE(dispatcher.invoke("cancel_generation", {{"requestId", "r"}}, answers.reply_for("stop")));
  ASSERT_TRUE(answers.wait_for_count(1)) << "Stop waited behind the status answer";
  ASSERT_EQ(answers.of("stop").size(), 1u);
  EXPECT_EQ(answers.of("stop")[0].value(), false);  // setup is still running

  setup_may_end.open();
  ASSERT_TRUE(answers.wait_for_count(5));
  for (const char* kind : {"async", "read", "ordered", "quick"}) {
    auto got = answers.of(kind);
    ASSERT_TRUE(got[0].ok()) << kind << ": " << got[0].error();
    EXPECT_EQ(got[0].value(), true) << kind;
  }
}

// A setup that registers nothing (it failed) leaves the status answer and
// async calls with their error as soon as it ends, not after a long wait
// for a state that will never come.
TEST_F(DispatcherTest, WithLanesCallsAfterAFailedSetupFailAtOnce) {
  auto has_state = [](const app::Call& call) -> Result<json> { return json(call.state != nullptr); };
  table_->set_handler("app_status", has_state);
  table_->set_handler("check_for_update", has_state);
  Answers answers;
  auto lanes = app::CommandLanes::start().take_value();
  lanes->post([] {});  // the failed setup
  app::Dispatcher dispatcher(table_, app_, lanes);
  ASSERT_TRUE(dispatcher.invoke("app_status", json::object(), answers.reply_for("quick")));
  ASSERT_TRUE(dispatcher.invoke("check_for_update", json::object(), answers.reply_for("async")));
  ASSERT_TRUE(answers.wait_for_count(2));
  for (const char* kind : {"quick", "async"}) {
    auto got = answers.of(kind);
    ASSERT_FALSE(got[0].ok()) << kind;
    EXPECT_NE(got[0].error().find("`state`"), std::string::npos) << got[0].error();
  }
}

// An async call that reads the state starts only once the ordered calls
// before it are done, so a page that saves and then sends sends what it
// saved; it waits for nothing called after it and holds no lane while it
// runs, so an ordered call behind it answers first.
TEST_F(DispatcherTest, WithLanesAnAsyncCallStartsAfterTheOrderedCallsBeforeIt) {
  register_state();
  std::mutex mutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    log.push_back(line);
  };
  auto logged = [&] {
    std::lock_guard lock(mutex);
    return log;
  };
  Gate save_may_end;
  Gate send_may_end;
  table_->set_handler("clear_app_logs", [&](const app::Call&) -> Result<json> {  // Ordered: the save
    save_may_end.pass();
    note("saved");
    return json(nullptr);
  });
  table_->set_handler("check_for_update", [&](const app::Call&) -> Result<json> {  // Async, reads the state
    note("send reads");
    send_may_end.pass();
    return json(nullptr);
  });
  table_->set_handler("sherpa_delete_all", [&](const app::Call&) -> Result<json> {  // Ordered, called later
    note("later ordered call");
    return json(nullptr);
  });
  Answers answers;
  auto lanes = app::CommandLanes::start().take_value();
  OpenAtEnd at_end{{&save_may_end, &send_may_end}};
  app::Dispatcher dispatcher(table_, app_, lanes);
  ASSERT_TRUE(dispatcher.invoke("clear_app_logs", json::object(), answers.reply_for("save")));
  ASSERT_TRUE(dispatcher.invoke("check_for_update", json::object(), answers.reply_for("send")));
  ASSERT_TRUE(dispatcher.invoke("sherpa_delete_all", json::object(), answers.reply_for("later")));
  // Time for a send that did not wait to read too early.
  std::this_thread::sleep_for(100ms);
  save_may_end.open();
  ASSERT_TRUE(answers.wait_for_count(2));  // the save, then the later call while the send still runs
  EXPECT_EQ(answers.of("later").size(), 1u) << "the ordered call after the send waited for it";
  send_may_end.open();
  ASSERT_TRUE(answers.wait_for_count(3));
  auto order = logged();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "saved");
  EXPECT_EQ(std::count(order.begin(), order.end(), "send reads"), 1);
}

// A reply may hold what only its caller's thread may release (the window's
// holds WebKit objects, let go on the main thread once answered): no copy
// of it stays behind in the lanes, to be dropped on a lane's thread later.
// The reply counts its copies.
TEST_F(DispatcherTest, NoCallLeavesACopyOfItsReplyBehind) {
  register_state();
  table_->set_handler("clear_app_logs", [](const app::Call&) -> Result<json> { return json(nullptr); });    // Ordered
  table_->set_handler("check_for_update", [](const app::Call&) -> Result<json> { return json(nullptr); });  // Async, reads the state
  struct Counted {
    std::shared_ptr<std::atomic<int>> copies;
    app::Dispatcher::Reply answer;
    Counted(std::shared_ptr<std::atomic<int>> copies, app::Dispatcher::Reply answer)
        : copies(std::move(copies)), answer(std::move(answer)) {}
    Counted(const Counted& other) : copies(other.copies), answer(other.answer) { ++*copies; }
    Counted(Counted&&) = default;
    void operator()(Result<json> result) const { answer(std::move(result)); }
  };
  Answers answers;
  auto lanes = app::CommandLanes::start().take_value();
  app::Dispatcher dispatcher(table_, app_, lanes);
  size_t expected = 0;
  for (const char* name : {"clear_app_logs", "check_for_update"}) {
    SCOPED_TRACE(name);
    auto copies = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(dispatcher.invoke(name, json::object(), app::Dispatcher::Reply(Counted(copies, answers.reply_for(name)))));
    ASSERT_TRUE(answers.wait_for_count(++expected));
    EXPECT_EQ(copies->load(), 0);
  }
}

// A read the page no longer wants when its turn comes is not run: ten reads
// of a conversation the page left behind held the one it settled on. Only
// reads are skipped; a change the page asked for is made whatever it says
// later, and a read still wanted runs. With and without lanes alike.
TEST_F(DispatcherTest, AReadNobodyWantsWhenItsTurnComesIsSkipped) {
  register_state();
  std::mutex mutex;
  std::vector<std::string> ran;
  auto recorded = [&](const app::Call& call) -> Result<json> {
    std::lock_guard lock(mutex);
    ran.emplace_back(call.name);
    return json(call.name);
  };
  for (const char* name : {"list_sessions", "list_agents", "clear_app_logs"}) table_->set_handler(name, recorded);
  auto never = [] { return false; };
  auto always = [] { return true; };
  for (bool with_lanes : {false, true}) {
    SCOPED_TRACE(with_lanes ? "with lanes" : "inside the call");
    ran.clear();
    std::shared_ptr<app::CommandLanes> lanes;
    if (with_lanes) lanes = app::CommandLanes::start().take_value();
    app::Dispatcher dispatcher(table_, app_, lanes);
    Answers answers;
    ASSERT_TRUE(dispatcher.invoke("list_sessions", [] { return Result<json>(json::object()); },
                                  answers.reply_for("left"), never));
    ASSERT_TRUE(dispatcher.invoke("clear_app_logs", [] { return Result<json>(json::object()); },
                                  answers.reply_for("change"), never));
    ASSERT_TRUE(dispatcher.invoke("list_agents", [] { return Result<json>(json::object()); },
                                  answers.reply_for("wanted"), always));
    ASSERT_TRUE(answers.wait_for_count(3));
    ASSERT_FALSE(answers.of("left")[0].ok());
    EXPECT_EQ(answers.of("left")[0].error(), app::kNotWanted);
    EXPECT_TRUE(answers.of("change")[0].ok());
    EXPECT_TRUE(answers.of("wanted")[0].ok());
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"clear_app_logs", "list_agents"}));
  }
}

TEST_F(DispatcherTest, StateMustBeRegisteredForStateCommandsOnly) {
  table_->set_handler("cancel_generation", [](const app::Call&) -> Result<json> { return json(nullptr); });
  auto stateful = call("list_sessions", json::object());
  ASSERT_FALSE(stateful.ok());
  EXPECT_NE(stateful.error().find("`state`"), std::string::npos);
  EXPECT_NE(stateful.error().find("`list_sessions`"), std::string::npos);
  EXPECT_TRUE(call("cancel_generation", json{{"requestId", "r"}}).ok());
}

}  // namespace
