#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "fakes/fake_tls_server.h"
#include "platform/net_address.h"

namespace {

using fakes::FakeProvider;
using fakes::FakeTlsServer;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;

std::shared_ptr<http::Client> client() {
  auto made = http::Client::create();
  EXPECT_TRUE(made.ok());
  return made.value();
}

/// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

/// Every test request carries a safety limit so a fault cannot hang the run.
http::Request request_to(std::string url, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.total_timeout = 20s;
  return request;
}

TEST(HttpClient, SendsJsonWithHeadersAndReturnsTheWholeAnswer) {
  FakeProvider server;
  server.on("POST", "/v1/echo", ScriptedResponse::json_answer(201, {{"ok", true}}));
  auto request = request_to(server.base_url() + "/echo?x=1", "POST");
  request.json_body(json{{"b", 1}, {"a", "é"}}).bearer("sk-test");

  auto response = client()->send(request);

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->body, R"({"ok":true})");
  auto seen = server.requests_to("POST", "/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/echo?x=1");
  EXPECT_EQ(seen[0].body, R"({"b":1,"a":"é"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(HttpClient, AnErrorStatusIsAResponseNotAFailure) {
  FakeProvider server;
  server.on("GET", "/missing", ScriptedResponse::text(404, "Not Found"));
  auto response = client()->send(request_to(server.origin() + "/missing"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->body, "Not Found");
}

TEST(HttpClient, NoResponseGivesATextNamingTheUrlAndAFailureKind) {
  FakeTlsServer untrusted;
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> script;
    http::FailureKind kind;
    bool tls_to_plain = false;  // ask the plain server over https
    bool untrusted_tls = false;  // ask the server with the self-signed certificate
    http::ConnectStep step = http::ConnectStep::Unknown;
  };
  std::vector<Case> cases = {
      {"closed without answer", [](FakeProvider& s) { s.on("GET", "/x", ScriptedResponse::close_without_answer()); },
       http::FailureKind::Transport},
      {"reset before the head", [](FakeProvider& s) { s.on("GET", "/x", ScriptedResponse::reset()); },
       http::FailureKind::Transport},
      {"stream cut mid-body",
       [](FakeProvider& s) {
         auto cut = ScriptedResponse::sse({"one", "two"});
         cut.end_stream = false;
         s.on("GET", "/x", cut);
       },
       http::FailureKind::Body},
      {"TLS handshake with a plain server", [](FakeProvider& s) { s.on("GET", "/x", ScriptedResponse::text(200, "x")); },
       http::FailureKind::Connect, true, false, http::ConnectStep::Tls},
      {"certificate nobody trusts", [](FakeProvider&) {}, http::FailureKind::Connect, false, true,
       http::ConnectStep::Tls},
  };
  for (const auto& c : cases) {
    FakeProvider server;
    c.script(server);
    std::string origin = server.origin();
    if (c.tls_to_plain) origin = "https://127.0.0.1:" + std::to_string(server.port());
    if (c.untrusted_tls) origin = untrusted.origin();
    http::TransferInfo info;
    auto response = client()->send(request_to(origin + "/x?key=secret"), &info);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(info.failure, c.kind) << c.name << ": " << response.error();
    EXPECT_EQ(info.connect_step, c.step) << c.name;
    EXPECT_EQ(response.error().rfind("error sending request to " + origin + "/x: ", 0), 0u)
        << c.name << ": " << response.error();
  }
  EXPECT_GE(untrusted.handshakes(), 1);

  int port = closed_port();
  http::TransferInfo info;
  auto refused = client()->send(request_to("http://127.0.0.1:" + std::to_string(port) + "/v1/models"), &info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Connect);
  EXPECT_EQ(info.connect_step, http::ConnectStep::Reach);
  EXPECT_NE(refused.error().find("127.0.0.1:" + std::to_string(port) + "/v1/models"), std::string::npos);

  // ".invalid" never resolves (RFC 6761), with or without a network.
  auto unknown_name = client()->send(request_to("http://no-such-host.invalid/v1/models"), &info);
  ASSERT_FALSE(unknown_name.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Connect);
  EXPECT_EQ(info.connect_step, http::ConnectStep::Resolve);

  auto bad_scheme = client()->send(request_to("file:///etc/passwd"), &info);
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(info.failure, http::FailureKind::InvalidRequest);
  EXPECT_EQ(info.connect_step, http::ConnectStep::Unknown) << "a reused record is cleared";
}

TEST(HttpClient, RedirectKeepsAuthorizationOnTheSameHostOnly) {
  FakeProvider origin;
  FakeProvider other;
  origin.on("GET", "/same", ScriptedResponse::redirect(302, "/landing"));
  origin.on("GET", "/landing", ScriptedResponse::text(200, "same host"));
  origin.on("GET", "/away", ScriptedResponse::redirect(307, other.origin() + "/landing"));
  other.on("GET", "/landing", ScriptedResponse::text(200, "other host"));

  auto same = request_to(origin.origin() + "/same");
  same.bearer("sk-secret");
  auto same_answer = client()->send(same);
  ASSERT_TRUE(same_answer.ok()) << same_answer.error();
  EXPECT_EQ(same_answer->body, "same host");
  EXPECT_EQ(origin.requests_to("GET", "/landing").at(0).header("authorization"), "Bearer sk-secret");

  auto away = request_to(origin.origin() + "/away");
  away.bearer("sk-secret");
  auto away_answer = client()->send(away);
  ASSERT_TRUE(away_answer.ok()) << away_answer.error();
  EXPECT_EQ(away_answer->status, 200);
  EXPECT_EQ(away_answer->body, "other host");
  EXPECT_EQ(away_answer->effective_url, other.origin() + "/landing");
  auto landed = other.requests_to("GET", "/landing");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("authorization").has_value());
}

// Two rules, one check on the address each connection really uses. The
// fakes all live on the loopback; registering a port as public lets one of
// them play a server on the internet.
TEST(HttpClient, AddressRulesJudgeEveryConnectionOfTheExchange) {
  FakeProvider inside;  // a service on this machine, never registered
  FakeProvider outside;
  net::PublicForTesting public_outside(outside.port());
  inside.on("GET", "/secret", ScriptedResponse::text(200, "inside"));
  inside.on("GET", "/hop", ScriptedResponse::redirect(302, "/secret"));
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  outside.on("GET", "/to-inside", ScriptedResponse::redirect(302, inside.origin() + "/secret"));
  outside.on("GET", "/to-localhost",
             ScriptedResponse::redirect(307, "http://localhost:" + std::to_string(inside.port()) + "/secret"));

  struct Case {
    const char* what;
    http::AddressRule rule;
    std::string url;
    std::optional<std::string> body;  // nullopt: refused
  };
  const Case cases[] = {
      {"model's public page", http::AddressRule::public_only(), outside.origin() + "/page", "outside"},
      {"model's loopback address", http::AddressRule::public_only(), inside.origin() + "/secret", std::nullopt},
      {"model's page redirecting inside", http::AddressRule::public_only(), outside.origin() + "/to-inside",
       std::nullopt},
      {"user's local provider", http::AddressRule::user_chosen(), inside.origin() + "/secret", "inside"},
      {"user's local service redirecting locally", http::AddressRule::user_chosen(), inside.origin() + "/hop",
       "inside"},
      {"user's public service redirecting inside", http::AddressRule::user_chosen(), outside.origin() + "/to-inside",
       std::nullopt},
      {"the same by name", http::AddressRule::user_chosen(), outside.origin() + "/to-localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = request_to(c.url);
    request.addresses = c.rule;
    http::TransferInfo info;
    auto answer = client()->send(request, &info);
    if (c.body) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->body, *c.body);
      continue;
    }
    ASSERT_FALSE(answer.ok()) << answer->body;
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused);
    EXPECT_TRUE(info.refused_address == "127.0.0.1" || info.refused_address == "::1") << info.refused_address;
    EXPECT_NE(answer.error().find("is not allowed (a local, private or reserved address)"), std::string::npos)
        << answer.error();
  }
  EXPECT_EQ(inside.requests_to("GET", "/secret").size(), 2u) << "only the user's own local requests got there";

  // Copies of a rule share its start: a later request of the same task (the
  // package a public manifest names) may not go inside either.
  const http::AddressRule task = http::AddressRule::user_chosen();
  auto manifest = request_to(outside.origin() + "/page");
  manifest.addresses = task;
  ASSERT_TRUE(client()->send(manifest).ok());
  auto package = request_to(inside.origin() + "/secret");
  package.addresses = task;
  http::TransferInfo info;
  EXPECT_FALSE(client()->send(package, &info).ok());
  EXPECT_EQ(info.failure, http::FailureKind::AddressRefused);
  EXPECT_EQ(inside.requests_to("GET", "/secret").size(), 2u);
}

TEST(HttpClient, StreamsChunksInOrderAndStopsWhenTheCallerSaysSo) {
  FakeProvider server;
  server.on("POST", "/stream", ScriptedResponse::sse({"a", "b", "c"}, 5ms));

  std::string streamed;
  auto request = request_to(server.origin() + "/stream", "POST");
  request.on_chunk = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto whole = client()->send(request);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(streamed, "data: a\n\ndata: b\n\ndata: c\n\n");
  EXPECT_TRUE(whole->body.empty());

  std::string first;
  request.on_chunk = [&](std::string_view chunk) {
    first.append(chunk);
    return false;
  };
  auto stopped = client()->send(request);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(first, "data: a\n\n");
}

TEST(HttpClient, OnHeadEndsTheExchangeOnceTheStatusIsKnown) {
  FakeProvider server;
  // The first byte of the body would come much later than the test's limit.
  auto slow = ScriptedResponse::sse({"late"}, 60s);
  slow.status = 202;
  server.on("POST", "/slow", slow);
  int seen_status = 0;
  auto request = request_to(server.origin() + "/slow", "POST");
  request.total_timeout = 10s;
  request.on_head = [&](const http::ResponseHead& head) {
    seen_status = head.status;
    return false;
  };
  auto response = client()->send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(seen_status, 202);
  EXPECT_EQ(response->header("content-type"), "text/event-stream");
}

TEST(HttpClient, CancellationAbandonsAStalledExchange) {
  FakeProvider server;
  server.on("GET", "/stall", ScriptedResponse::stall());
  std::atomic<bool> cancel{false};
  auto request = request_to(server.origin() + "/stall");
  request.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    server.wait_for_requests(1);
    cancel.store(true);
  });
  http::TransferInfo info;
  auto response = client()->send(request, &info);
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Cancelled);
  EXPECT_NE(response.error().find(http::kCancelledText), std::string::npos);
}

TEST(HttpClient, TimeOutsAndSizeCapEndTheExchange) {
  FakeProvider server;
  server.on("GET", "/stall", ScriptedResponse::stall());
  server.on("GET", "/big", ScriptedResponse::text(200, std::string(5000, 'x')));

  http::TransferInfo info;
  auto idle = request_to(server.origin() + "/stall");
  idle.idle_timeout = 100ms;
  auto idle_answer = client()->send(idle, &info);
  ASSERT_FALSE(idle_answer.ok());
  EXPECT_EQ(info.failure, http::FailureKind::IdleTimeout);

  auto total = request_to(server.origin() + "/stall");
  total.total_timeout = 100ms;
  auto total_answer = client()->send(total, &info);
  ASSERT_FALSE(total_answer.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Timeout);

  auto big = request_to(server.origin() + "/big");
  big.max_body_bytes = 4096;
  auto big_answer = client()->send(big, &info);
  ASSERT_FALSE(big_answer.ok());
  EXPECT_EQ(info.failure, http::FailureKind::TooLarge);
  server.release_stalls();
}

TEST(HttpClient, FormAndMultipartBodies) {
  FakeProvider server;
  server.on("POST", "/form", ScriptedResponse::text(200, "ok"));
  auto form = request_to(server.origin() + "/form", "POST");
  form.form_body({{"q", "a b&c"}, {"lang", "zh-CN"}});
  ASSERT_TRUE(client()->send(form).ok());

  auto multipart = request_to(server.origin() + "/form", "POST");
  multipart.multipart = {{"file", "RIFFdata", "", "clip.wav", "audio/wav"}, {"model", "whisper-1", "", {}, {}}};
  ASSERT_TRUE(client()->send(multipart).ok());

  auto seen = server.requests_to("POST", "/form");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "q=a%20b%26c&lang=zh-CN");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].header("content-type")->rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(seen[1].body.find("filename=\"clip.wav\""), std::string::npos);
  EXPECT_NE(seen[1].body.find("RIFFdata"), std::string::npos);
  EXPECT_NE(seen[1].body.find("whisper-1"), std::string::npos);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  FakeProvider server;
  server.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    return ScriptedResponse::text(200, r.target);
  });
  auto shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string target = "/n?i=" + std::to_string(i) + "&j=" + std::to_string(j);
        auto response = shared->send(request_to(server.origin() + target));
        if (response.ok() && response->body == target) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
