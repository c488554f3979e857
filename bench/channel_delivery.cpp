// Channel replies through restarts and refusals: the channel runtime and its
// webhook server in a child process (this program again, as "host") on a
// real database, as the program runs them; the model and the platforms are
// stand-ins in this process, so they outlive every kill. Three figures:
//
//   kill     messages of two platforms (Feishu, whose reply takes our key, and
//            SaleSmartly, whose reply takes none), each posted until the host
//            acknowledges it, while the host is killed with SIGKILL at random
//            moments and started again. The platforms hold every reply
//            request 1.5 s (a slow network), the model takes 0.1 to 1 s per
//            reply. Counted per acknowledged message: the replies a user
//            would see twice, the repeats the platform dropped by key, the
//            messages that got nothing, the apologies, each with the runs
//            of its turn that a kill cut short, and the replies not sent
//            again because a kill cut their send short on the platform
//            without a key (with those of them that never reached it).
//   backlog  messages over 30 conversations posted one after another while
//            the platform refuses every reply for its first seconds: the
//            latency of the callbacks (p50, p99, worst), and how long until
//            every reply was delivered, once each.
//   startkill the kill loop with the host started as the program starts
//            (the whole setup: start-up repair, jobs, the skill catalogue
//            sync the replies wait for; a page that says "boot-ready" after
//            1 s), killed at random moments within the first seconds of
//            each start (0.3 s to `latest` ms): the apologies that the first
//            seconds of a start cost.
//
//   slow     Feishu conversations owe replies to a Feishu that takes each
//            reply request and answers only after a hold; SaleSmartly
//            messages come meanwhile: how long after its message each
//            SaleSmartly reply reaches its platform.
//
// Usage: bench_channel_delivery kill [messages] [kills] [seed]        (defaults 60 24 1)
//        bench_channel_delivery backlog [messages] [refusing seconds]  (defaults 300 10)
//        bench_channel_delivery slow [slow conversations] [quick messages] [hold seconds]  (defaults 6 5 10)
//        bench_channel_delivery startkill [messages] [kills] [seed] [latest ms]  (defaults 60 20 1 5000)
// The host modes ("host <database> <port>", "started-host <database>
// <port>") are this program's own child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "channels/channel_server.h"
#include "channels/pipeline.h"
#include "channels/platform_endpoints.h"
#include "db/database.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sessions/session_db.h"
#include "startup/setup.h"
#include "support/state_on_file.h"
#include "support/webhook_load.h"
#include "timing.h"

namespace {

using fakes::ScriptedResponse;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::ms_since;
using namespace std::chrono_literals;

constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";
constexpr const char* kApology = "Temporarily unable to reply. Please try again later.";
constexpr const char* kSecret = "bench-secret";

size_t argument(int argc, char** argv, int index, size_t fallback) {
  if (argc <= index) return fallback;
  long value = std::strtol(argv[index], nullptr, 10);
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- the host: what the program does at start, on the given database ----

int run_host(const std::string& db_file, uint16_t port) {
  auto opened = support::state_on_file(db_file);
  if (!opened.ok()) {
    std::fprintf(stderr, "host: %s\n", opened.error().c_str());
    return 2;
  }
  auto state = opened.take_value();
  app::AppHandle app(std::make_shared<FakeShell>());
  app.manage(state);
  channels::runtime::resume_turns(app);
  channel_server::Options options;
  options.port = port;
  auto server = channel_server::Server::bind(app, options);
  if (!server.ok()) {
    std::fprintf(stderr, "host: bind failed: %s\n", server.error().c_str());
    std::_Exit(3);
  }
  server.value()->serve();
  std::_Exit(0);
}

/// The host as the program starts: setup on the data folder that
/// XDG_DATA_HOME leads to (the parent links it to the database's folder),
/// then the page's "boot-ready" after a second, as a window sends it.
int run_started_host(uint16_t port) {
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app(shell);
  startup::SetupOptions options;
  options.webhook_port = port;
  options.scheduler_period = std::chrono::hours(1);
  options.channel_autostart_delay = std::chrono::hours(1);  // no channel worker: the stand-ins are the platforms
  options.window_fallback_delay = std::chrono::hours(1);
  auto state = startup::run_setup(app, options);
  if (!state.ok()) {
    std::fprintf(stderr, "started host: %s\n", state.error().c_str());
    std::_Exit(2);
  }
  std::this_thread::sleep_for(1000ms);
  shell->fire("boot-ready");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- the world around it ----------------------------------------------------

struct World {
  World() {
    db.exec("UPDATE model_providers SET base_url = ?1, api_key = 'sk-bench', model = 'fake-model'",
            model.base_url() + "/");
    const std::string agent = db.add_agent("Helper", kPlainCaps);
    db.exec("UPDATE agents SET updated_at = 9999999999999 WHERE id = ?1", agent);
    const json rules = {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}};
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES ('ch_feishu', 'feishu', 'Feishu', 1, 'idle', ?1, 1, 1)",
            jsonx::dump(json{{"credentials", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}}},
                             {"rules", rules}}));
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES ('ch_sm', 'salesmartly', 'SaleSmartly', 1, 'idle', ?1, 1, 1)",
            jsonx::dump(json{{"credentials", {{"webhookSecret", kSecret}, {"accessToken", "tok"}}}, {"rules", rules}}));
    platform.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  }

  /// The model answers "answer to <the message>" after `delay` picks a time.
  void answer_after(std::function<std::chrono::milliseconds()> delay) {
    model.set_responder([delay](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
      std::string last;
      for (const auto& m : r.json_body().value("messages", json::array())) {
        if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
      }
      auto answer = ScriptedResponse::sse(
          {R"({"choices":[{"index":0,"delta":{"content":)" + json("answer to " + last).dump() + "}}]}", "[DONE]"});
      answer.delay_before_head = delay();
      return answer;
    });
  }

  ~World() {
    std::error_code ignored;
    if (!xdg.empty()) std::filesystem::remove_all(xdg, ignored);
  }

  /// Later hosts start as the program does, on this world's database.
  void start_as_the_program() {
    xdg = std::filesystem::temp_directory_path() / ("veltrin-bench-xdg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(xdg);
    std::filesystem::create_directory_symlink(db.dir(), xdg / app_config::load().identifier);
  }

  void start_host() {
    for (int tries = 0; tries < 50; ++tries) {
      process::Command command({std::filesystem::read_symlink("/proc/self/exe").string(),
                                xdg.empty() ? "host" : "started-host", db.state().db_file.string(),
                                std::to_string(port)});
      command.env = {{std::string(channels::endpoints::kFeishuApiBaseEnv), platform.origin() + "/open-apis"},
                     {std::string(channels::endpoints::kSalesmartlyApiBaseEnv), platform.origin()}};
      if (!xdg.empty()) command.env.emplace_back("XDG_DATA_HOME", xdg.string());
      auto child = process::Child::start(command, {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
      if (!child.ok()) std::_Exit(4);
      for (int i = 0; i < 400; ++i) {
        int fd = webhook_load::connect_loopback(port);
        if (fd >= 0) {
          ::close(fd);
          host.emplace(std::move(child).value());
          return;
        }
        if (child->try_wait().value_or(std::nullopt)) break;  // bind failed: the old socket lingers
        std::this_thread::sleep_for(10ms);
      }
      (void)child->kill();
      (void)child->wait();
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "the host did not start\n");
    std::_Exit(5);
  }

  void kill_host() {
    if (!host) return;
    (void)host->kill();
    (void)host->wait();
    host.reset();
    platform.release_stalls();
    model.release_stalls();
  }

  int64_t queued_turns() { return db.count("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'"); }

  bool wait_until_settled(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (queued_turns() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testdb::SessionDb db;
  fakes::FakeProvider model;
  fakes::FakeProvider platform;
  uint16_t port = free_port();
  std::filesystem::path xdg;  // set: hosts start as the program does
  std::optional<process::Child> host;
};

struct Message {
  std::string platform;  // "feishu" or "salesmartly"
  std::string conversation;
  std::string id;
  std::string target;
  std::string body;
};

std::vector<Message> plan(size_t count, size_t conversations_per_platform) {
  std::vector<Message> messages;
  for (size_t i = 0; i < count; ++i) {
    Message m;
    m.platform = i % 2 == 0 ? "feishu" : "salesmartly";
    const size_t conversation = (i / 2) % conversations_per_platform;
    m.conversation = m.platform + "_c" + std::to_string(conversation);
    m.id = m.platform + "_m" + std::to_string(i);
    const std::string text = "hello " + m.id;
    if (m.platform == "feishu") {
      m.target = "/channels/feishu";
      m.body = webhook_load::feishu_callback("vt", m.conversation, m.id, text);
    } else {
      m.target = std::string("/channels/salesmartly/") + kSecret;
      m.body = json{{"project_id", 1}, {"chat_user_id", m.conversation}, {"message", text}, {"message_type", 1},
                    {"robot_id", 2},   {"robot_name", "Bot"},           {"channel", 3},   {"channel_id", 4},
                    {"module", "chat"}, {"msg_id", m.id}}
                   .dump();
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

/// What the platforms got for one message.
struct Received {
  size_t requests = 0;   // reply requests that reached the platform
  size_t shown = 0;      // messages a user sees (Feishu drops a repeated key)
  size_t answers = 0;    // of those, the answer to this message
};

std::map<std::string, Received> received(World& world, const std::vector<Message>& messages) {
  std::map<std::string, Received> out;
  std::map<std::string, std::string> feishu_by_path;
  for (const auto& m : messages) {
    if (m.platform == "feishu") feishu_by_path["/open-apis/im/v1/messages/" + m.id + "/reply"] = m.id;
  }
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& r : world.platform.requests()) {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) {
      const std::string& id = feishu_by_path[r.path];
      auto& got = out[id];
      ++got.requests;
      const std::string key = r.json_body().value("uuid", std::string());
      if (key.empty() || keys[id].insert(key).second) {
        ++got.shown;
        const std::string text = json::parse(r.json_body()["content"].get<std::string>())["text"];
        if (text == "answer to hello " + id) ++got.answers;
      }
    } else if (r.path == "/custom-robot/webhook") {
      // The form names the visitor; the answer names its message. An
      // apology names neither and is counted per visitor below.
      for (const auto& m : messages) {
        if (m.platform == "salesmartly" && r.body.find("answer to hello " + m.id + "\r\n") != std::string::npos) {
          auto& got = out[m.id];
          ++got.requests;
          ++got.shown;
          ++got.answers;
        }
      }
    }
  }
  return out;
}

size_t salesmartly_apologies(World& world, const std::string& visitor) {
  size_t n = 0;
  for (const auto& r : world.platform.requests_to("POST", "/custom-robot/webhook")) {
    if (r.body.find(kApology) != std::string::npos &&
        r.body.find("name=\"chat_user_id\"\r\n\r\n" + visitor + "\r\n") != std::string::npos)
      ++n;
  }
  return n;
}

void slow_platform(World& world, std::chrono::milliseconds hold) {
  auto feishu = ScriptedResponse::json_answer(200, {{"code", 0}});
  feishu.delay_before_head = hold;
  auto salesmartly = ScriptedResponse::json_answer(200, {{"res", "ok"}});
  salesmartly.delay_before_head = hold;
  world.platform.set_responder([feishu](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) return feishu;
    return std::nullopt;
  });
  world.platform.on("POST", "/custom-robot/webhook", salesmartly);
}

/// Posts `m` until the host acknowledges it (a platform sends a callback
/// again until it hears 200); answers the latency of the acknowledged post.
double post_until_acknowledged(World& world, const Message& m) {
  for (;;) {
    const auto started = Clock::now();
    auto [status, answer] = webhook_load::post(world.port, m.target, m.body);
    if (status == 200) return ms_since(started);
    std::this_thread::sleep_for(100ms);
  }
}

struct TurnRow {
  std::string external_id;
  std::string conversation;
  std::string state;
  std::string delivery_state;
  int64_t attempts = 0;
  int64_t send_attempts = 0;
  int64_t send_crashes = 0;
  bool apology = false;
};

std::vector<TurnRow> turns(World& world) {
  auto guard = world.db.state().db.lock();
  return (*guard)
      ->query_all(
          "SELECT cm.external_message_id, t.external_conversation_id, t.state, t.delivery_state, t.attempts, "
          "t.send_attempts, t.send_crashes, t.outcome_json FROM channel_turns t JOIN channel_messages cm ON cm.id = "
          "t.inbound_message_id ORDER BY t.created_at, t.rowid",
          [](const sqlite::Statement& s) {
            TurnRow row{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                        s.column_int(4),  s.column_int(5),  s.column_int(6),  false};
            auto outcome = json::parse(s.column_text(7), nullptr, false);
            row.apology = !outcome.is_object() || !outcome.contains("result") ||
                          outcome["result"].value("status", "") != "success";
            return row;
          })
      .value_or(std::vector<TurnRow>{});
}

int run_kill(int argc, char** argv, bool as_the_program) {
  const size_t count = argument(argc, argv, 2, 60);
  const size_t kills = argument(argc, argv, 3, as_the_program ? 20 : 24);
  const unsigned seed = static_cast<unsigned>(argument(argc, argv, 4, 1));
  // How long after a start the host may be killed.
  const int earliest_kill_ms = 300;
  const int latest_kill_ms = static_cast<int>(argument(argc, argv, 5, as_the_program ? 5000 : 1800));
  World world;
  if (as_the_program) world.start_as_the_program();
  std::mutex rng_mutex;
  std::mt19937 rng(seed);
  auto pick = [&](int low, int high) {
    std::lock_guard guard(rng_mutex);
    return std::uniform_int_distribution<int>(low, high)(rng);
  };
  world.answer_after([&] { return std::chrono::milliseconds(pick(100, 1000)); });
  slow_platform(world, 1500ms);
  const auto messages = plan(count, 3);

  std::mutex host_mutex;
  world.start_host();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (const auto& m : messages) {
      (void)post_until_acknowledged(world, m);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(50, 300)));
    }
    sending = false;
  });
  size_t killed = 0;
  const auto began = Clock::now();
  while (killed < kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(earliest_kill_ms, latest_kill_ms)));
    std::lock_guard guard(host_mutex);
    world.kill_host();
    ++killed;
    world.start_host();
  }
  sender.join();
  const double loop_seconds = ms_since(began) / 1000;
  const bool settled = world.wait_until_settled(600s);
  world.kill_host();

  const auto got = received(world, messages);
  const auto rows = turns(world);
  // Per platform: Feishu takes our key for a reply, SaleSmartly takes none.
  // A reply whose send a kill cut short is given up on SaleSmartly (it may
  // have arrived): "withheld", and of those the ones that never reached the
  // platform, which the user's row names as not sent again.
  struct Tally {
    size_t messages = 0, duplicates = 0, absorbed = 0, lost = 0, apologies = 0, unjustified = 0,
           apology_repeats = 0, runs_cut = 0, sends_cut = 0, withheld = 0, withheld_unsent = 0;
  };
  std::map<std::string, Tally> tally;
  // SaleSmartly visitor -> turns answered with the apology, delivered or withheld.
  std::map<std::string, std::pair<size_t, size_t>> apologies_owed;
  std::map<std::string, size_t> states;
  for (const auto& row : rows) {
    const std::string platform = row.external_id.rfind("feishu", 0) == 0 ? "feishu" : "salesmartly";
    Tally& t = tally[platform];
    ++t.messages;
    ++states[row.state + "/" + row.delivery_state];
    t.sends_cut += static_cast<size_t>(row.send_crashes);
    const bool withheld = row.delivery_state == "failed";
    if (withheld) ++t.withheld;
    // A turn that was answered had one run that ended; an abandoned one none.
    t.runs_cut += static_cast<size_t>(std::max<int64_t>(0, row.attempts - (row.apology ? 0 : 1)));
    const auto it = got.find(row.external_id);
    const Received r = it == got.end() ? Received{} : it->second;
    if (row.apology) {
      ++t.apologies;
      // Sound only for a turn whose runs kills cut short kTurnStarts times.
      if (row.attempts < channels::runtime::kTurnStarts) ++t.unjustified;
      if (platform == "feishu") {
        if (r.shown == 0) ++t.lost;
        if (r.shown > 1) t.apology_repeats += r.shown - 1;
        t.absorbed += r.requests - r.shown;
      } else {
        auto& owed = apologies_owed[row.conversation];
        ++(withheld ? owed.second : owed.first);
      }
      continue;
    }
    if (r.answers == 0) ++(withheld ? t.withheld_unsent : t.lost);
    if (r.shown > 1) t.duplicates += r.shown - 1;
    t.absorbed += r.requests - r.shown;
  }
  for (const auto& [visitor, owed] : apologies_owed) {
    Tally& t = tally["salesmartly"];
    const size_t sent = salesmartly_apologies(world, visitor);
    if (sent < owed.first) t.lost += owed.first - sent;
    if (sent > owed.first + owed.second) t.apology_repeats += sent - owed.first - owed.second;
  }
  std::printf("kill loop: %zu messages (half Feishu, half SaleSmartly, 3 conversations each), %zu SIGKILLs over "
              "%.1f s, each %d-%d ms after its start, seed %u\n",
              count, killed, loop_seconds, earliest_kill_ms, latest_kill_ms, seed);
  if (as_the_program) std::printf("each host starts as the program does (setup; boot-ready after 1 s)\n");
  std::printf("platforms hold each reply request 1.5 s; the model answers in 0.1-1 s\n");
  std::printf("messages acknowledged: %zu; turns kept: %zu; all settled: %s\n", messages.size(), rows.size(),
              settled ? "yes" : "no");
  for (const auto& [state, n] : states) std::printf("  turns %s: %zu\n", state.c_str(), n);
  bool sound = settled;
  for (const auto& [platform, t] : tally) {
    std::printf("%s: %zu messages; runs cut short by a kill %zu, sends cut short %zu\n", platform.c_str(), t.messages,
                t.runs_cut, t.sends_cut);
    std::printf("  answers a user saw twice: %zu; repeats the platform dropped by key: %zu; messages that got "
                "nothing: %zu\n",
                t.duplicates, t.absorbed, t.lost);
    std::printf("  apologies: %zu (for a turn not cut short twice: %zu); apologies a user saw twice: %zu\n",
                t.apologies, t.unjustified, t.apology_repeats);
    std::printf("  replies not sent again after a cut send: %zu (of which never reached the platform: %zu)\n",
                t.withheld, t.withheld_unsent);
    sound = sound && t.lost == 0 && t.unjustified == 0 && t.duplicates == 0 && t.apology_repeats == 0;
  }
  size_t apologies = 0;
  for (const auto& [platform, t] : tally) apologies += t.apologies;
  std::printf("apologies per %zu messages: %zu\n", rows.size(), apologies);
  std::fflush(stdout);
  std::_Exit(sound ? 0 : 1);
}

int run_backlog(int argc, char** argv) {
  const size_t count = argument(argc, argv, 2, 300);
  const long refusing_seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 10;
  World world;
  world.answer_after([] { return 50ms; });
  const auto refusing_until = Clock::now() + std::chrono::seconds(std::max(0L, refusing_seconds));
  world.platform.set_responder([refusing_until](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) != 0) return std::nullopt;
    if (Clock::now() < refusing_until) return ScriptedResponse::json_answer(500, {{"code", 1}});
    return ScriptedResponse::json_answer(200, {{"code", 0}});
  });
  std::vector<Message> messages;
  for (size_t i = 0; i < count; ++i) {
    Message m;
    m.platform = "feishu";
    m.conversation = "oc_" + std::to_string(i % 30);
    m.id = "om_backlog_" + std::to_string(i);
    m.target = "/channels/feishu";
    m.body = webhook_load::feishu_callback("vt", m.conversation, m.id, "hello " + m.id);
    messages.push_back(std::move(m));
  }
  world.start_host();
  const auto began = Clock::now();
  std::vector<double> latency;
  for (const auto& m : messages) latency.push_back(post_until_acknowledged(world, m));
  const double posted_ms = ms_since(began);
  const bool settled = world.wait_until_settled(600s);
  const double settled_ms = ms_since(began);
  world.kill_host();
  const auto got = received(world, messages);
  size_t requests = 0, shown_twice = 0, missing = 0;
  for (const auto& m : messages) {
    auto it = got.find(m.id);
    if (it == got.end() || it->second.answers == 0) ++missing;
    if (it != got.end()) {
      requests += it->second.requests;
      if (it->second.shown > 1) ++shown_twice;
    }
  }
  std::map<std::string, size_t> states;
  for (const auto& row : turns(world)) ++states[row.state + "/" + row.delivery_state];
  std::printf("backlog: %zu Feishu messages over 30 conversations, posted one after another in %.0f ms; "
              "the platform refuses every reply for its first %ld s\n",
              count, posted_ms, refusing_seconds);
  std::printf("callback latency: p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n", percentile(latency, 0.5),
              percentile(latency, 0.99), percentile(latency, 1.0));
  std::printf("every reply delivered after %.1f s: %s; reply requests %zu; replies missing %zu; shown twice %zu\n",
              settled_ms / 1000, settled ? "yes" : "no", requests, missing, shown_twice);
  for (const auto& [state, n] : states) std::printf("  turns %s: %zu\n", state.c_str(), n);
  std::fflush(stdout);
  std::_Exit(settled && missing == 0 && shown_twice == 0 ? 0 : 1);
}

int run_slow(int argc, char** argv) {
  const size_t slow_conversations = argument(argc, argv, 2, 6);
  const size_t quick_messages = argument(argc, argv, 3, 5);
  const auto hold = std::chrono::seconds(argument(argc, argv, 4, 10));
  World world;
  world.answer_after([] { return 50ms; });
  std::mutex mutex;
  std::map<std::string, Clock::time_point> replied;  // SaleSmartly visitor -> its reply's arrival
  auto feishu = ScriptedResponse::json_answer(200, {{"code", 0}});
  feishu.delay_before_head = hold;
  world.platform.set_responder([&, feishu](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) return feishu;
    if (r.path == "/custom-robot/webhook") {
      const std::string marker = "name=\"chat_user_id\"\r\n\r\n";
      const size_t at = r.body.find(marker);
      if (at != std::string::npos) {
        const size_t from = at + marker.size();
        std::lock_guard guard(mutex);
        replied.emplace(r.body.substr(from, r.body.find("\r\n", from) - from), Clock::now());
      }
      return ScriptedResponse::json_answer(200, {{"res", "ok"}});
    }
    return std::nullopt;
  });
  world.start_host();
  for (size_t i = 0; i < slow_conversations; ++i) {
    const std::string id = "om_slow_" + std::to_string(i);
    (void)webhook_load::post(world.port, "/channels/feishu",
                             webhook_load::feishu_callback("vt", "oc_slow_" + std::to_string(i), id, "hello " + id));
  }
  // Every Feishu reply the host sends at once is held before the quick
  // platform's messages come.
  const auto waited = Clock::now();
  while (world.platform.requests().size() < slow_conversations && Clock::now() - waited < 30s) {
    size_t held = 0;
    for (const auto& r : world.platform.requests()) {
      if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) ++held;
    }
    if (held >= std::min<size_t>(slow_conversations, 4)) break;
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::pair<std::string, Clock::time_point>> posted;
  for (size_t i = 0; i < quick_messages; ++i) {
    const std::string visitor = "visitor_" + std::to_string(i);
    const std::string body = json{{"project_id", 1}, {"chat_user_id", visitor}, {"message", "quick " + visitor},
                                  {"message_type", 1}, {"robot_id", 2},        {"robot_name", "Bot"},
                                  {"channel", 3},      {"channel_id", 4},       {"module", "chat"},
                                  {"msg_id", "sm_" + visitor}}
                                 .dump();
    const auto started = Clock::now();
    (void)post_until_acknowledged(world, Message{"salesmartly", visitor, "sm_" + visitor,
                                                 std::string("/channels/salesmartly/") + kSecret, body});
    posted.emplace_back(visitor, started);
    std::this_thread::sleep_for(200ms);
  }
  std::vector<double> latency;
  size_t missing = 0;
  const auto deadline = Clock::now() + hold * 3 + 30s;
  for (const auto& [visitor, started] : posted) {
    std::optional<Clock::time_point> at;
    while (!at && Clock::now() < deadline) {
      {
        std::lock_guard guard(mutex);
        auto it = replied.find(visitor);
        if (it != replied.end()) at = it->second;
      }
      if (!at) std::this_thread::sleep_for(10ms);
    }
    if (!at) {
      ++missing;
      continue;
    }
    latency.push_back(std::chrono::duration<double, std::milli>(*at - started).count());
  }
  const bool settled = world.wait_until_settled(std::chrono::seconds(hold * 3 + 60s));
  world.kill_host();
  std::printf("slow beside quick: %zu Feishu conversations owe replies to a Feishu that holds each reply request "
              "%lld s; then %zu SaleSmartly messages, one every 200 ms\n",
              slow_conversations, static_cast<long long>(hold.count()), quick_messages);
  std::printf("SaleSmartly reply at the platform after its message: p50 %.0f ms, worst %.0f ms; replies missing %zu\n",
              latency.empty() ? 0.0 : percentile(latency, 0.5), latency.empty() ? 0.0 : percentile(latency, 1.0),
              missing);
  std::printf("every turn settled: %s\n", settled ? "yes" : "no");
  std::fflush(stdout);
  std::_Exit(settled && missing == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 3 && std::strcmp(argv[1], "host") == 0)
    return run_host(argv[2], static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc > 3 && std::strcmp(argv[1], "started-host") == 0)
    return run_started_host(static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc > 1 && std::strcmp(argv[1], "backlog") == 0) return run_backlog(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "kill") == 0) return run_kill(argc, argv, false);
  if (argc > 1 && std::strcmp(argv[1], "startkill") == 0) return run_kill(argc, argv, true);
  if (argc > 1 && std::strcmp(argv[1], "slow") == 0) return run_slow(argc, argv);
  std::fprintf(stderr,
               "usage: bench_channel_delivery kill [messages] [kills] [seed] | backlog [messages] [seconds] | "
               "startkill [messages] [kills] [seed] [latest ms] | slow [slow conversations] [quick messages] "
               "[hold seconds]\n");
  return 2;
}
