// What one large JSON object from outside costs. First the reader alone:
// objects of 10k, 40k and 160k keys through jsonx::parse (the program's
// reader) beside the JSON library's own parse, which the program used before
// and which inserts each key by scanning the keys before it. Then end to
// end: one 160k-key body POSTed to /channels/feishu of a running webhook
// server (no token needed to reach the parse), with a small valid Feishu
// callback sent right behind it; the small one's latency is the time the
// router was held.
//
// Usage: bench_outside_json [--skip-library-160k]
//   The library's own parse of 160k keys takes tens of seconds; the flag
//   leaves that one measurement out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "channels/channel_server.h"
#include "fakes/fake_shell.h"
#include "platform/json.h"
#include "sessions/session_db.h"
#include "support/webhook_load.h"

namespace {

using Clock = std::chrono::steady_clock;

/// {"0":0,"1":1,...} with `keys` members.
std::string object_of(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) {
    if (i > 0) text.push_back(',');
    text += "\"" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  return text + "}";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class Parse>
double median_ms(const std::string& text, int runs, Parse parse) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    parse(text);
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void reader_figures(bool skip_library_160k) {
  std::printf("%-10s %12s %16s\n", "keys", "jsonx::parse", "library parse");
  for (size_t keys : {size_t{10'000}, size_t{40'000}, size_t{160'000}}) {
    const std::string text = object_of(keys);
    const double ours = median_ms(text, 5, [](const std::string& t) {
      auto parsed = jsonx::parse(t);
      if (!parsed.ok() || parsed->size() == 0) std::abort();
    });
    std::string library = "(skipped)";
    if (!(skip_library_160k && keys == 160'000)) {
      const double theirs = median_ms(text, keys >= 160'000 ? 1 : 3, [](const std::string& t) {
        json parsed = json::parse(t);
        if (parsed.empty()) std::abort();
      });
      library = std::to_string(theirs) + " ms";
    }
    std::printf("%-10zu %9.2f ms %16s\n", keys, ours, library.c_str());
  }
}

int webhook_figures() {
  testdb::SessionDb db;
  const std::string id = "ch_feishu";
  db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
          "VALUES (?1, 'feishu', 'feishu', 1, 'idle', ?2, 1, 1)",
          id, jsonx::dump(json{{"credentials", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}}}}));
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  app.manage(db.state_ptr());
  channel_server::Options options;
  options.port = 0;
  auto bound = channel_server::Server::bind(app, options);
  if (!bound.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().c_str());
    return 1;
  }
  auto server = bound.take_value();
  std::thread serving([&] { server->serve(); });
  const uint16_t port = server->port();

  // The URL check answers without any reply work, so its latency is the
  // router's own.
  const std::string small = json{{"type", "url_verification"}, {"token", "vt"}, {"challenge", "c-1"}}.dump();
  const auto quiet_start = Clock::now();
  auto quiet = webhook_load::post(port, "/channels/feishu", small);
  const double quiet_ms = ms_since(quiet_start);

  const std::string big = object_of(160'000);
  int big_status = 0;
  double big_ms = 0;
  std::thread big_sender([&] {
    const auto start = Clock::now();
    big_status = webhook_load::post(port, "/channels/feishu", big).first;
    big_ms = ms_since(start);
  });
  // Give the big body time to arrive whole and reach the router first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto behind_start = Clock::now();
  auto behind = webhook_load::post(port, "/channels/feishu", small);
  const double behind_ms = ms_since(behind_start);
  big_sender.join();

  std::printf("\nwebhook /channels/feishu, body of 160k keys (%zu bytes)\n", big.size());
  std::printf("  small callback alone:            %8.1f ms (status %d)\n", quiet_ms, quiet.first);
  std::printf("  160k-key body answered in:       %8.1f ms (status %d)\n", big_ms, big_status);
  std::printf("  small callback behind it:        %8.1f ms (status %d)\n", behind_ms, behind.first);

  server->stop();
  serving.join();
  return quiet.first == 200 && behind.first == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool skip = argc > 1 && std::strcmp(argv[1], "--skip-library-160k") == 0;
  reader_figures(skip);
  return webhook_figures();
}
