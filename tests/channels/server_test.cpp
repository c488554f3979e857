// The webhook server on an ephemeral port with real HTTP requests: routes,
// answers, body limits, UTF-8, the worker token, callers that stall, and one
// routed request at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "channels/channel_server.h"
#include "channels/worker_token.h"
#include "channels_fixture.h"

namespace channels_test {
namespace {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

/// A connected socket to the server; -1 when the connection failed. Reads
/// give up after 20 s so a test cannot hang on a server that never answers.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// True while the server keeps the connection open (nothing to read yet).
bool still_open(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/// Sends in slices: the sanitizer checks the whole buffer handed to each
/// send(), so offering all of a large body every time turns quadratic.
void send_all(int fd, const std::string& raw) {
  constexpr size_t kSlice = 256 * 1024;
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, std::min(raw.size() - sent, kSlice), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before all is sent
    sent += static_cast<size_t>(n);
  }
}

/// Sends raw bytes and reads the whole answer (the server closes after one).
Reply round_trip(uint16_t port, const std::string& raw) {
  int fd = connect_to(port);
  Reply reply;
  if (fd < 0) return reply;
  send_all(fd, raw);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, split);
  reply.body = all.substr(split + 4);
  return reply;
}

std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra_headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WebhookServer : public ChannelsDb {
 protected:
  void SetUp() override {
    ChannelsDb::SetUp();
    // Test rows: each entry echoes what it was given, so routing is visible.
    auto echo = [this](std::string name) {
      return [this, name](const app::AppHandle&, const channel_server::AdapterRequest& r) -> Result<json> {
        calls.push_back(name);
        if (r.body == "fail") return fail("adapter says no");
        return json{{"route", name}, {"body", r.body}, {"query", r.query},
                    {"secret", r.secret ? json(*r.secret) : json(nullptr)}};
      };
    };
    routes = {
        {"/channels/feishu", channel_server::AnswerKind::Json, false, echo("feishu")},
        {"/channels/wechat-work", channel_server::AnswerKind::Text, false,
         [](const app::AppHandle&, const channel_server::AdapterRequest&) -> Result<json> { return json("success"); }},
        {"/channels/salesmartly", channel_server::AnswerKind::Json, false, echo("salesmartly")},
        {"/channels/wechat-personal", channel_server::AnswerKind::Json, true, echo("wechat-personal")},
        {"/channels/wechat-personal/delivery", channel_server::AnswerKind::Json, true, {}},
    };
    channel_server::Options options;
    options.port = 0;
    options.max_body_bytes = 1024;
    options.max_worker_body_bytes = 8192;
    options.head_timeout = 60s;
    options.body_grace = 60s;
    options.routes = &routes;
    auto bound = channel_server::Server::bind(app, options);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server = bound.take_value();
    port = server->port();
    thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    server->stop();
    thread.join();
  }

  std::vector<channel_server::AdapterRoute> routes;
  // Written by the routing thread, read by the test after an answer came.
  std::vector<std::string> calls;
  std::unique_ptr<channel_server::Server> server;
  uint16_t port = 0;
  std::thread thread;
};

TEST_F(WebhookServer, RoutesByExactMethodAndPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string unknown = R"({"error":"unknown channel webhook"})";
  std::vector<Case> cases = {
      {"GET", "/health?probe=1", 200, R"({"ok":true})"},
      {"GET", "/health/", 404, unknown},
      {"POST", "/health", 404, unknown},
      {"POST", "/channels/feishu/", 404, unknown},
      {"GET", "/channels/feishu", 404, unknown},
      {"HEAD", "/channels/feishu", 404, ""},  // the head only, with the length of the body it leaves out
      {"GET", "/channels/salesmartly/abc", 404, unknown},
      {"POST", "/channels/feishu", 200, R"({"body":"hi","query":"","route":"feishu","secret":null})"},
      {"POST", "/channels/salesmartly", 200, R"({"body":"hi","query":"","route":"salesmartly","secret":null})"},
      {"POST", "/channels/salesmartly/", 200, R"({"body":"hi","query":"","route":"salesmartly","secret":""})"},
      {"POST", "/channels/salesmartly/abc/def?x=1?y", 200,
       R"({"body":"hi","query":"x=1?y","route":"salesmartly","secret":"abc/def"})"},
  };
  for (const auto& c : cases) {
    auto reply = round_trip(port, request(c.method, c.target, c.method == "POST" ? "hi" : ""));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  auto text = round_trip(port, request("POST", "/channels/wechat-work?msg_signature=a", "x"));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "success");
  EXPECT_NE(text.head.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(WebhookServer, BodiesAreCheckedBeforeAnyAdapterRuns) {
  auto adapter_error = round_trip(port, request("POST", "/channels/feishu", "fail"));
  EXPECT_EQ(adapter_error.status, 400);
  EXPECT_EQ(adapter_error.body, R"({"error":"adapter says no"})");

  auto not_utf8 = round_trip(port, request("POST", "/channels/feishu", "\xff\xfe"));
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(not_utf8.body, R"({"error":"read request body failed: stream did not contain valid UTF-8"})");

  auto oversize = round_trip(port, request("POST", "/channels/feishu", std::string(4096, 'a')));
  EXPECT_EQ(oversize.status, 413);

  auto empty = round_trip(port, request("POST", "/channels/feishu", ""));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"feishu", "feishu"}));  // the failing one and the empty one

  auto missing = round_trip(port, request("POST", "/channels/wechat-personal/delivery", "{}",
                                        "X-Veltrin-Worker-Token: " + channel_server::worker_token() + "\r\n"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"channel adapter for /channels/wechat-personal/delivery is not available yet"})");
}

TEST_F(WebhookServer, WorkerRoutesNeedThePerLaunchToken) {
  const std::string& token = channel_server::worker_token();
  ASSERT_EQ(token.size(), 64u);
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::vector<std::string> headers = {"", "X-Veltrin-Worker-Token: " + wrong + "\r\n",
                                            "X-Veltrin-Worker-Token: \r\n"};
  for (const auto& header : headers) {
    auto refused = round_trip(port, request("POST", "/channels/wechat-personal", "{}", header));
    EXPECT_EQ(refused.status, 401) << header;
  }
  EXPECT_TRUE(calls.empty());
  auto accepted =
      round_trip(port, request("POST", "/channels/wechat-personal", "{}", "X-Veltrin-Worker-Token: " + token + "\r\n"));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(calls, std::vector<std::string>{"wechat-personal"});
}

TEST_F(WebhookServer, WorkerPostsMayCarryLargerBodiesThanPlatformCallbacks) {
  const std::string token_header = "X-Veltrin-Worker-Token: " + channel_server::worker_token() + "\r\n";
  const std::string mid(4096, 'a');  // above the callback limit, below the worker limit
  EXPECT_EQ(round_trip(port, request("POST", "/channels/feishu", mid)).status, 413);
  EXPECT_EQ(round_trip(port, request("POST", "/channels/wechat-personal", mid, token_header)).status, 200);
  EXPECT_EQ(round_trip(port, request("POST", "/channels/wechat-personal", std::string(8193, 'a'), token_header)).status,
            413);
  EXPECT_EQ(calls, std::vector<std::string>{"wechat-personal"});
}

// Callers that connect and then say nothing, or stop halfway through their
// head or their body, must not delay anyone else: each holds only its own
// connection while the others are read, routed and answered.
TEST_F(WebhookServer, StalledCallersHoldOnlyTheirOwnConnection) {
  std::vector<int> stalled = {connect_to(port), connect_to(port), connect_to(port)};
  for (int fd : stalled) ASSERT_GE(fd, 0);
  send_all(stalled[1], "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  send_all(stalled[2], "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");

  auto health = round_trip(port, request("GET", "/health"));
  EXPECT_EQ(health.status, 200);
  for (int i = 0; i < 3; ++i) {
    auto posted = round_trip(port, request("POST", "/channels/salesmartly/s", "n" + std::to_string(i)));
    EXPECT_EQ(posted.status, 200);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"salesmartly", "salesmartly", "salesmartly"}));
  // Answered while all three were still being waited for.
  for (int fd : stalled) EXPECT_TRUE(still_open(fd));
  for (int fd : stalled) ::close(fd);
}

// The adapters run one at a time, in the order their requests became
// complete: a long entry (the personal-WeChat reply) makes the next callback
// wait, but the health route is answered meanwhile.
TEST_F(WebhookServer, OneRoutedRequestAtATimeWhileHealthIsAnswered) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool first_entered = false;
  routes[0].entry = [&](const app::AppHandle&, const channel_server::AdapterRequest& r) -> Result<json> {
    std::unique_lock guard(mutex);
    calls.push_back(r.body);
    if (r.body == "first") {
      first_entered = true;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    return json{{"body", r.body}};
  };
  auto first = std::async(std::launch::async, [&] { return round_trip(port, request("POST", "/channels/feishu", "first")); });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return first_entered; }));
  }
  auto second =
      std::async(std::launch::async, [&] { return round_trip(port, request("POST", "/channels/feishu", "second")); });
  EXPECT_EQ(round_trip(port, request("GET", "/health")).status, 200);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(first.get().body, R"({"body":"first"})");
  EXPECT_EQ(second.get().body, R"({"body":"second"})");
  std::lock_guard guard(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WebhookServer, WecomUrlCheckNeedsAConfiguredChannel) {
  auto reply = round_trip(port, request("GET", "/channels/wechat-work?msg_signature=a&timestamp=1&nonce=n"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Query returned no rows");
}

TEST(WebhookServerLimits, ASilentCallerIsDroppedAtItsTimeLimit) {
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  channel_server::Options options;
  options.port = 0;
  options.head_timeout = 200ms;
  auto bound = channel_server::Server::bind(app, options);
  ASSERT_TRUE(bound.ok()) << bound.error();
  auto server = bound.take_value();
  std::thread serving([&] { server->serve(); });
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the server, not by the 20 s receive limit
  ::close(fd);
  server->stop();
  serving.join();
}

// The personal-WeChat worker posts a message's files in Base64 inside its
// JSON: a message with files must not be refused at the size the platform
// callbacks are held to.
TEST(WebhookServerLimits, AWorkerMessageWithLargeFilesIsTaken) {
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  std::atomic<size_t> received{0};
  std::vector<channel_server::AdapterRoute> routes = {
      {"/channels/feishu", channel_server::AnswerKind::Json, false,
       [](const app::AppHandle&, const channel_server::AdapterRequest&) -> Result<json> { return json::object(); }},
      {"/channels/wechat-personal", channel_server::AnswerKind::Json, true,
       [&](const app::AppHandle&, const channel_server::AdapterRequest& r) -> Result<json> {
         received = r.body.size();
         return json::object();
       }}};
  channel_server::Options options;
  options.port = 0;
  options.routes = &routes;
  auto bound = channel_server::Server::bind(app, options);
  ASSERT_TRUE(bound.ok()) << bound.error();
  auto server = bound.take_value();
  std::thread serving([&] { server->serve(); });

  const std::string body(channel_server::kMaxBodyBytes + 1024 * 1024, 'a');
  const std::string token_header = "X-Veltrin-Worker-Token: " + channel_server::worker_token() + "\r\n";
  EXPECT_EQ(round_trip(server->port(), request("POST", "/channels/wechat-personal", body, token_header)).status, 200);
  EXPECT_EQ(received.load(), body.size());
  EXPECT_EQ(round_trip(server->port(), request("POST", "/channels/feishu", body)).status, 413);
  server->stop();
  serving.join();
}

/// A server of its own with test limits, over routes that record what
/// reached them.
struct OwnServer {
  using Adjust = std::function<void(std::vector<channel_server::AdapterRoute>&)>;
  explicit OwnServer(channel_server::Options options, const Adjust& adjust = {}) {
    if (adjust) adjust(routes);
    options.port = 0;
    options.routes = &routes;
    auto bound = channel_server::Server::bind(app, options);
    EXPECT_TRUE(bound.ok()) << (bound.ok() ? "" : bound.error());
    if (!bound.ok()) return;
    server = bound.take_value();
    serving = std::thread([this] { server->serve(); });
  }
  ~OwnServer() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  uint16_t port() const { return server ? server->port() : 0; }
  size_t reached() {
    std::lock_guard guard(mutex);
    return calls.size();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  channel_server::AdapterEntry record = [this](const app::AppHandle&, const channel_server::AdapterRequest& r) {
    std::lock_guard guard(mutex);
    calls.push_back(r.body);
    return channel_server::EntryAnswer(json{{"size", r.body.size()}});
  };
  std::vector<channel_server::AdapterRoute> routes = {
      {"/channels/feishu", channel_server::AnswerKind::Json, false, record},
      {"/channels/wechat-personal", channel_server::AnswerKind::Json, true, record}};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  std::unique_ptr<channel_server::Server> server;
  std::thread serving;
};

/// Reads until the server closes the connection; false when it stays open
/// for 20 s (the socket's receive limit).
bool closed_by_server(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A platform callback's body is refused as soon as it passes the cap,
// whether its length was announced or not: nothing larger is ever held.
TEST(WebhookServerLimits, ACallbackBodyIsRefusedAsSoonAsItPassesTheCap) {
  channel_server::Options options;
  options.max_body_bytes = 1024;
  options.max_worker_body_bytes = 8192;
  OwnServer own(options);
  const std::string head = "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\n";

  // Announced too large: refused from the head, before any body byte.
  int announced = connect_to(own.port());
  send_all(announced, head + "Content-Length: 1048576\r\n\r\n");
  std::string answer(64, '\0');
  ASSERT_GT(::recv(announced, answer.data(), answer.size(), 0), 12);
  EXPECT_EQ(answer.substr(9, 3), "413");
  ::close(announced);

  // Chunked: refused once the chunks pass the cap, while the sender still
  // has more to send.
  int chunked = connect_to(own.port());
  const std::string piece(700, 'a');
  send_all(chunked, head + "Transfer-Encoding: chunked\r\n\r\n2bc\r\n" + piece + "\r\n2bc\r\n" + piece + "\r\n");
  ASSERT_GT(::recv(chunked, answer.data(), answer.size(), 0), 12);
  EXPECT_EQ(answer.substr(9, 3), "413");
  ::close(chunked);
  EXPECT_EQ(own.reached(), 0u);
}

// Callback bodies being read or waiting for the router share one budget;
// beyond it a callback is answered 503 from its head, and the bytes come
// back once a held body is routed. Our worker's posts are not counted.
TEST(WebhookServerLimits, CallbackBodiesShareABudgetAndTheOverflowIsAnswered503) {
  channel_server::Options options;
  options.max_body_bytes = 1024;
  options.queued_body_budget = 2048;
  options.body_grace = 60s;
  OwnServer own(options);
  const std::string head = "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
  // Two senders announce 1000 bytes each and send only part of them.
  auto hold = [&] {
    const int fd = connect_to(own.port());
    send_all(fd, head + std::string(10, 'a'));
    return fd;
  };
  std::vector<int> holders = {hold(), hold()};
  // The third does not fit: answered at once, its body never read.
  Reply over;
  for (int i = 0; i < 200 && over.status != 503; ++i) {
    over = round_trip(own.port(), request("POST", "/channels/feishu", std::string(1000, 'b')));
    if (over.status == 503) break;
    // The holders' heads may still be in flight; on a busy machine one read
    // while this request held its bytes was itself refused, and sends again.
    for (int& fd : holders) {
      char byte = 0;
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        fd = hold();
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, R"({"error":"webhook server busy"})");
  const std::string token_header = "X-Veltrin-Worker-Token: " + channel_server::worker_token() + "\r\n";
  EXPECT_EQ(round_trip(own.port(), request("POST", "/channels/wechat-personal", std::string(4000, 'w'), token_header)).status,
            200);

  // One holder finishes: its body is routed and its bytes come back.
  send_all(holders[0], std::string(990, 'a'));
  std::string answer(64, '\0');
  ASSERT_GT(::recv(holders[0], answer.data(), answer.size(), 0), 12);
  EXPECT_EQ(answer.substr(9, 3), "200");
  EXPECT_EQ(round_trip(own.port(), request("POST", "/channels/feishu", std::string(1000, 'c'))).status, 200);
  for (int fd : holders) ::close(fd);
}

// A head must arrive within its time limit and a body at the minimum rate
// after its grace: a sender that trickles loses its place, one that keeps
// pace is read to the end however long its body takes.
TEST(WebhookServerLimits, SlowSendersLoseTheirPlaceAndSteadyOnesDoNot) {
  channel_server::Options options;
  options.max_body_bytes = 4096;
  options.head_timeout = 300ms;
  options.body_grace = 1s;
  options.min_body_bytes_per_second = 1000;
  OwnServer own(options);

  // A head sent a few bytes at a time, never finished.
  int slow_head = connect_to(own.port());
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string text = "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    for (size_t i = 0; i < text.size() && !stop; ++i) {
      if (::send(slow_head, &text[i], 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(50ms);
    }
    while (!stop) {
      if (::send(slow_head, "x", 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(closed_by_server(slow_head));
  stop = true;
  dribble.join();
  ::close(slow_head);

  // A body at 20 bytes a second, far below the minimum.
  int slow_body = connect_to(own.port());
  send_all(slow_body, "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n");
  std::atomic<bool> stop_body{false};
  std::thread trickle([&] {
    while (!stop_body) {
      if (::send(slow_body, "a", 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(closed_by_server(slow_body));
  stop_body = true;
  trickle.join();
  ::close(slow_body);

  // A body at twice the minimum, taking well past the grace: read whole.
  int steady = connect_to(own.port());
  send_all(steady, "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1600\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    send_all(steady, std::string(200, 's'));
    std::this_thread::sleep_for(100ms);
  }
  std::string answer(256, '\0');
  ASSERT_GT(::recv(steady, answer.data(), answer.size(), 0), 12);
  EXPECT_EQ(answer.substr(9, 3), "200");
  ::close(steady);
  EXPECT_EQ(own.calls, std::vector<std::string>{std::string(1600, 's')});
}

// Every connection place taken by a half-sent request: they are dropped at
// the head's time limit, and a caller waiting behind them is answered.
TEST(WebhookServerLimits, HalfSentRequestsHoldEveryPlaceOnlyUntilTheHeadLimit) {
  channel_server::Options options;
  options.max_connections = 8;
  options.head_timeout = 300ms;
  OwnServer own(options);
  std::vector<int> half_sent;
  for (size_t i = 0; i < options.max_connections; ++i) {
    half_sent.push_back(connect_to(own.port()));
    send_all(half_sent.back(), "POST /channels/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  // Waits in the listen backlog until a place frees; the 20 s receive limit
  // would fail it if the places were held for long.
  auto answered = round_trip(own.port(), request("POST", "/channels/feishu", "hello"));
  EXPECT_EQ(answered.status, 200);
  for (int fd : half_sent) {
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
  }
}

// A deferred entry takes its request and answers it later, from another
// thread, while the router goes on with other callbacks; an entry that drops
// its request without answering gets 500 for it instead of a hung caller.
TEST(WebhookServerDeferred, OtherCallbacksAreRoutedWhileADeferredRequestWaits) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<channel_server::Respond> held;
  OwnServer own({}, [&](std::vector<channel_server::AdapterRoute>& routes) {
    routes[1].deferred = [&](const app::AppHandle&, channel_server::AdapterRequest r, channel_server::Respond respond) {
      if (r.body == "drop") return;  // never answered
      std::lock_guard guard(mutex);
      held = std::move(respond);
      changed.notify_all();
    };
  });
  const std::string token_header = "X-Veltrin-Worker-Token: " + channel_server::worker_token() + "\r\n";
  auto waiting = std::async(std::launch::async, [&] {
    return round_trip(own.port(), request("POST", "/channels/wechat-personal", "slow", token_header));
  });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return held.has_value(); }));
  }
  auto callback = round_trip(own.port(), request("POST", "/channels/feishu", "quick"));
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  (*held)(channel_server::EntryAnswer::failed(503, "later"));
  auto late = waiting.get();
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, R"({"error":"later"})");

  auto dropped = round_trip(own.port(), request("POST", "/channels/wechat-personal", "drop", token_header));
  EXPECT_EQ(dropped.status, 500);
  EXPECT_EQ(dropped.body, R"({"error":"channel adapter gave no answer"})");
}

TEST(WebhookServerBind, ATakenPortIsReportedNotFatal) {
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  channel_server::Options options;
  options.port = 0;
  auto first = channel_server::Server::bind(app, options);
  ASSERT_TRUE(first.ok()) << first.error();
  options.port = first.value()->port();
  auto second = channel_server::Server::bind(app, options);
  EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace channels_test
