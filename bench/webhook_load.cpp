// The webhook server under load, through the real server, adapters and
// pipeline with an agent answering from a local stand-in. Three figures:
//
//   load     conversations of three channels (Feishu, SaleSmartly and
//            personal WeChat) sending at once while idle connections stay
//            open: requests per second, the worst latency of one callback,
//            and messages lost or stored out of order (both must be 0).
//   backlog  one conversation with hundreds of messages waiting for their
//            replies (the model holds them) and idle connections held: the
//            latency (p50, p99, worst) of small callbacks of other
//            conversations, how long the first of them waits for its reply,
//            and the threads the process runs.
//   flood    callbacks of the largest size a platform callback may have, all
//            at once: what they were answered and the process's peak memory.
//
// Usage: bench_webhook_load [conversations per channel] [messages per
//          conversation] [idle connections]           (defaults 16 20 64)
//        bench_webhook_load backlog [queued messages] [idle connections]
//          [probe callbacks]                           (defaults 600 64 200)
//        bench_webhook_load flood [parallel callbacks] (default 32)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "app/app_handle.h"
#include "channels/channel_server.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/runtime.h"
#include "sessions/session_db.h"
#include "support/webhook_load.h"
#include "timing.h"

namespace {

using fakes::ScriptedResponse;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::ms_since;

constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

size_t argument(int argc, char** argv, int index, size_t fallback) {
  if (argc <= index) return fallback;
  long value = std::strtol(argv[index], nullptr, 10);
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

/// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or the count for
/// "Threads".
long status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

/// The database, the model and platform stand-ins, three channels without
/// rate limits and the webhook server on a free port.
struct Bench {
  Bench() {
    db.state().http_client = http::Client::create().take_value();
    db.exec("UPDATE model_providers SET base_url = ?1, api_key = 'sk-bench', model = 'fake-model'",
            model.base_url() + "/");
    const std::string agent = db.add_agent("Helper", kPlainCaps);
    db.exec("UPDATE agents SET updated_at = 9999999999999 WHERE id = ?1", agent);

    webhook_load::answer_as_platforms(platform);
    channels.feishu_token = "vt";
    channels.salesmartly_secret = "sec";
    channels.feishu_id = put("feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}});
    channels.salesmartly_id = put("salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
    channels.wechat_id = put("wechat_personal", json::object());

    app.manage(db.state_ptr());
    channel_server::Options options;
    options.port = 0;
    auto bound = channel_server::Server::bind(app, options);
    if (!bound.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().c_str());
      std::_Exit(1);
    }
    server = bound.take_value();
    serving = std::thread([this] { server->serve(); });
  }

  std::string put(const std::string& type, const json& credentials) {
    const std::string id = "ch_" + type;
    const json rules = {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}};
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?2, 1, 'idle', ?3, 1, 1)",
            id, type, jsonx::dump(json{{"credentials", credentials}, {"rules", rules}}));
    return id;
  }

  std::string feishu_body(const std::string& conversation, const std::string& id, const std::string& text) const {
    return webhook_load::feishu_callback(channels.feishu_token, conversation, id, text);
  }

  std::vector<int> hold_idle(size_t count) const {
    std::vector<int> idle;
    for (size_t i = 0; i < count; ++i) idle.push_back(webhook_load::connect_loopback(server->port()));
    return idle;
  }

  testdb::SessionDb db;
  fakes::FakeProvider model;
  fakes::FakeProvider platform;
  webhook_load::Channels channels;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  std::unique_ptr<channel_server::Server> server;
  std::thread serving;
};

void answer_quickly(fakes::FakeProvider& model) {
  model.on("POST", "/v1/chat/completions",
           ScriptedResponse::sse({R"({"choices":[{"index":0,"delta":{"content":"noted"}}]})", "[DONE]"}));
}

int run_load(int argc, char** argv) {
  webhook_load::Plan plan{argument(argc, argv, 1, 16), argument(argc, argv, 2, 20), argument(argc, argv, 3, 64)};
  Bench bench;
  answer_quickly(bench.model);
  auto outcome = webhook_load::run(bench.server->port(), bench.channels, plan);
  const size_t total = 3 * plan.conversations_per_channel * plan.messages_per_conversation;
  const bool settled = webhook_load::wait_until_answered(bench.db.state(), total, std::chrono::seconds(600));

  size_t lost = total - std::min(total, outcome.answered);
  size_t out_of_order = 0;
  const std::vector<std::pair<std::string, std::string>> under_load = {{bench.channels.feishu_id, "feishu"},
                                                                       {bench.channels.salesmartly_id, "salesmartly"},
                                                                       {bench.channels.wechat_id, "wechat"}};
  for (const auto& [channel_id, channel] : under_load) {
    for (size_t c = 0; c < plan.conversations_per_channel; ++c) {
      auto stored = webhook_load::stored_conversation(bench.db.state(), channel_id, channel, c);
      if (stored.inbound.size() < plan.messages_per_conversation)
        lost += plan.messages_per_conversation - stored.inbound.size();
      for (size_t m = 0; m < stored.inbound.size(); ++m) {
        if (stored.inbound[m] != webhook_load::message_id(channel, c, m)) ++out_of_order;
      }
    }
  }
  std::printf("webhook load: %zu channels x %zu conversations x %zu messages, %zu idle connections held open\n",
              size_t{3}, plan.conversations_per_channel, plan.messages_per_conversation, plan.idle_connections);
  std::printf("callbacks answered: %zu of %zu in %.2f s\n", outcome.answered, outcome.sent, outcome.seconds);
  std::printf("requests per second: %.1f\n", outcome.seconds > 0 ? outcome.answered / outcome.seconds : 0.0);
  std::printf("worst callback latency: %.1f ms\n", outcome.worst.count() / 1000.0);
  std::printf("replies recorded: %s; messages lost: %zu; stored out of order: %zu\n", settled ? "all" : "not all",
              lost, out_of_order);
  std::fflush(stdout);
  std::_Exit(lost == 0 && out_of_order == 0 && settled ? 0 : 1);
}

int run_backlog(int argc, char** argv) {
  const size_t queued = argument(argc, argv, 2, 600);
  const size_t idle_count = argument(argc, argv, 3, 64);
  const size_t probes = argument(argc, argv, 4, 200);
  Bench bench;
  // The backlog's replies are held by the model; every other message is
  // answered at once.
  bench.model.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.body.find("backlog ") != std::string::npos) return ScriptedResponse::stall();
    return std::nullopt;
  });
  answer_quickly(bench.model);
  auto idle = bench.hold_idle(idle_count);

  std::vector<double> queued_ms;
  for (size_t i = 0; i < queued; ++i) {
    const auto started = Clock::now();
    auto [status, answer] = webhook_load::post(
        bench.server->port(), "/channels/feishu",
        bench.feishu_body("oc-backlog", "om-backlog-" + std::to_string(i), "backlog " + std::to_string(i)));
    queued_ms.push_back(ms_since(started));
    if (status != 200) std::fprintf(stderr, "backlog callback %zu: %d %s\n", i, status, answer.c_str());
  }
  bench.model.wait_for_requests(1, std::chrono::milliseconds(30000));
  // Let the runtime settle into the backlog before the probes.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> probe_ms;
  size_t probe_ok = 0;
  const auto first_probe = Clock::now();
  for (size_t i = 0; i < probes; ++i) {
    const auto started = Clock::now();
    auto [status, answer] = webhook_load::post(
        bench.server->port(), "/channels/feishu",
        bench.feishu_body("oc-probe-" + std::to_string(i), "om-probe-" + std::to_string(i), "probe " + std::to_string(i)));
    probe_ms.push_back(ms_since(started));
    if (status == 200) ++probe_ok;
  }
  // The first probe's reply, as the platform receives it.
  double first_reply_ms = -1;
  const auto give_up = first_probe + std::chrono::seconds(120);
  while (Clock::now() < give_up) {
    if (!bench.platform.requests_to("POST", "/open-apis/im/v1/messages/om-probe-0/reply").empty()) {
      first_reply_ms = ms_since(first_probe);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stats = runtime::stats();
  std::printf("backlog: %zu messages queued in one conversation, %zu idle connections held, %zu probe callbacks\n",
              queued, idle_count, probes);
  std::printf("backlog callbacks: p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n", percentile(queued_ms, 0.5),
              percentile(queued_ms, 0.99), percentile(queued_ms, 1.0));
  std::printf("probe callbacks answered 200: %zu of %zu; latency p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n", probe_ok,
              probes, percentile(probe_ms, 0.5), percentile(probe_ms, 0.99), percentile(probe_ms, 1.0));
  if (first_reply_ms >= 0) {
    std::printf("first probe's reply reached the platform after %.1f ms\n", first_reply_ms);
  } else {
    std::printf("first probe's reply did not reach the platform within 120 s\n");
  }
  std::printf("process threads: %ld; runtime workers: %zu (idle %zu, queued tasks %zu)\n", status_field("Threads"),
              stats.workers, stats.idle, stats.queued);
  std::fflush(stdout);
  for (int fd : idle) ::close(fd);
  std::_Exit(0);
}

/// Posts `prefix`, `fill` letters "a" and `suffix` as one body, sent in
/// slices as they are made; answers the status (0 when none came).
int post_streamed(uint16_t port, const std::string& target, const std::string& prefix, uint64_t fill,
                  const std::string& suffix) {
  int fd = webhook_load::connect_loopback(port);
  if (fd < 0) return 0;
  const uint64_t length = prefix.size() + fill + suffix.size();
  auto send_text = [fd](const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      ssize_t k = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;  // the server may refuse before the end
      sent += static_cast<size_t>(k);
    }
    return true;
  };
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
  bool ok = send_text(head.data(), head.size());
  const std::string slice(64 * 1024, 'a');
  for (uint64_t left = fill; ok && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, slice.size()));
    ok = send_text(slice.data(), n);
    left -= n;
  }
  if (ok) send_text(suffix.data(), suffix.size());
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return all.size() >= 12 ? std::atoi(all.substr(9, 3).c_str()) : 0;
}

int run_flood(int argc, char** argv) {
  const size_t parallel = argument(argc, argv, 2, 32);
  Bench bench;
  answer_quickly(bench.model);
  const long hwm_before = status_field("VmHWM");

  // Callbacks of exactly the largest body a platform callback may have,
  // made as they are sent so the senders hold almost nothing themselves.
  const uint64_t size = channel_server::kMaxBodyBytes;
  auto parts_for = [&](size_t index) {
    char id[32];
    std::snprintf(id, sizeof id, "om-flood-%06zu", index);
    std::string body = bench.feishu_body("oc-flood", id, "");
    // The text sits inside a JSON string inside a JSON string: plain letters
    // need no escaping at either level.
    const std::string marker = R"(\"text\":\")";
    const size_t at = body.find(marker) + marker.size();
    return std::make_pair(body.substr(0, at), body.substr(at));
  };
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::map<int, size_t> statuses;
  std::vector<std::thread> senders;
  for (size_t i = 0; i < parallel; ++i) {
    senders.emplace_back([&, i] {
      {
        std::unique_lock guard(mutex);
        go.wait(guard, [&] { return started; });
      }
      auto [prefix, suffix] = parts_for(i);
      const uint64_t fill = size > prefix.size() + suffix.size() ? size - prefix.size() - suffix.size() : 0;
      const int status = post_streamed(bench.server->port(), "/channels/feishu", prefix, fill, suffix);
      std::lock_guard guard(mutex);
      ++statuses[status];
    });
  }
  const auto began = Clock::now();
  {
    std::lock_guard guard(mutex);
    started = true;
  }
  go.notify_all();
  for (auto& t : senders) t.join();
  const double took = ms_since(began);
  // Whatever the callbacks started (their turns) finishes before the peak is read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long hwm_after = status_field("VmHWM");
  std::printf("flood: %zu parallel callbacks of %llu bytes each\n", parallel, static_cast<unsigned long long>(size));
  for (const auto& [status, count] : statuses) std::printf("answered %d: %zu\n", status, count);
  std::printf("all answered in %.1f ms\n", took);
  std::printf("peak memory (VmHWM): %.1f MiB before, %.1f MiB after the flood\n", hwm_before / 1024.0,
              hwm_after / 1024.0);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "backlog") == 0) return run_backlog(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "flood") == 0) return run_flood(argc, argv);
  return run_load(argc, argv);
}
