/*
 * Sends real requests through the HTTP client to fake servers and proxies inside the test process
 * and checks three sides of each exchange: the response, the TransferInfo record and what the
 * fakes saw. A test scripts its fakes first, builds a request with request_to(), then sends it
 * through a client from client(). The fakes sit on this machine, so the address tests give a port
 * or a name a public role through scoped helper objects, which must be alive when the request is
 * sent. Environment overrides work the same way and have to be cleared before the next test
 * starts.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_forward_proxy.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_tls_server.h"
#include "platform/env.h"
#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace {

using fakes::FakeProvider;
using fakes::FakeTlsServer;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;

// Makes a new client on each call, so two sends through client() share no client object. The check
// is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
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
  // The port field stays zero from the braces above, which asks the kernel to choose a free port
  // at bind.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The length goes in as the buffer size and comes back as the size of the address written. The
  // call is how the port picked by the kernel becomes known.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The kernel keeps the port in network byte order, and the callers put it into URLs and routes
  // as an ordinary number.
  return ntohs(address.sin_port);
}

/// Every test request carries a safety limit so a fault cannot hang the run.
http::Request request_to(std::string url, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Tests about a limit replace this value, for example with 100 ms. In the others, 20 s is far
  // more than a loopback exchange takes, so reaching it means something hung.
  request.total_timeout = 20s;
  return request;
}

TEST(HttpClient, SendsJsonWithHeadersAndReturnsTheWholeAnswer) {
  FakeProvider server;
  // The fake matches on the path alone: this entry for /v1/echo also answers the request below,
  // whose target ends in ?x=1. The base URL already contains the /v1 part.
  server.on("POST", "/v1/echo", ScriptedResponse::json_answer(201, {{"ok", true}}));
  auto request = request_to(server.base_url() + "/echo?x=1", "POST");
  // The keys are given out of alphabetical order and one value is not ASCII. The body expected
  // below shows that insertion order is kept and that the é goes out as plain UTF-8, not as an
  // escape.
  request.json_body(json{{"b", 1}, {"a", "é"}}).bearer("sk-test");

  auto response = client()->send(request);

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  // Looked up in capitals here and in lower case in another test, so a response header must be
  // found whatever the case of the name asked for.
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->body, R"({"ok":true})");
  auto seen = server.requests_to("POST", "/v1/echo");
  // Fatal on purpose: the lines below index the first element, which would be undefined behaviour
  // on an empty list.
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
  // ok() says that an answer arrived, while is_success() judges its status. A caller has to look
  // at both, since a 404 passes the first and fails the second.
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->body, "Not Found");
}

TEST(HttpClient, NoResponseGivesATextNamingTheUrlAndAFailureKind) {
  // Lives outside the loop so that its handshake count can still be read after all the cases have
  // run.
  FakeTlsServer untrusted;
  // One way to get no answer, with the failure kind and connect step it must be recorded as. The
  // two flags replace the origin that would otherwise be the plain server's; the step stays
  // Unknown for failures that come after the connection was made.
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
         // The stream is sent without its proper end. By then the head and some of the body have
         // arrived, so the kind expected is Body, where the two cases above, which fail before the
         // head, expect Transport.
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
    // Same port, other scheme: the client opens a TLS handshake with a server that speaks plain
    // HTTP.
    if (c.tls_to_plain) origin = "https://127.0.0.1:" + std::to_string(server.port());
    if (c.untrusted_tls) origin = untrusted.origin();
    http::TransferInfo info;
    // The query carries a made-up key so that the check on the error text can show it being left
    // out of the URL.
    auto response = client()->send(request_to(origin + "/x?key=secret"), &info);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(info.failure, c.kind) << c.name << ": " << response.error();
    EXPECT_EQ(info.connect_step, c.step) << c.name;
    // Searching backwards from position 0 makes this a prefix test. The colon must follow directly
    // after /x, so a text that printed the URL with its ?key=secret would fail here.
    EXPECT_EQ(response.error().rfind("error sending request to " + origin + "/x: ", 0), 0u)
        << c.name << ": " << response.error();
  }
  // Shows that the certificate case really got as far as the TLS server and did not fail earlier
  // for another reason.
  EXPECT_GE(untrusted.handshakes(), 1);

  // The address is valid and needs no lookup, so a refused connection is recorded under the Reach
  // step, between Resolve and Tls.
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

  // The scheme is turned down before any connection is tried. The record still holds Resolve from
  // the send above, so finding Unknown afterwards proves that send() resets it.
  auto bad_scheme = client()->send(request_to("file:///etc/passwd"), &info);
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(info.failure, http::FailureKind::InvalidRequest);
  EXPECT_EQ(info.connect_step, http::ConnectStep::Unknown) << "a reused record is cleared";
}

// An authority the user names the way every client on the machine takes it
// (SSL_CERT_FILE, or hashed folders in SSL_CERT_DIR) is trusted beside the
// system's; a certificate whose issuer is trusted by nobody here fails with
// words that name those variables.
TEST(HttpClient, TheUsersOwnAuthoritiesAreTrustedAndAnUnknownIssuerNamesThem) {
  support::TempDir keys("veltrin-authorities");
  const std::filesystem::path authority = keys.path() / "company-ca.pem";
  FakeProvider server;
  server.on("GET", "/x", ScriptedResponse::text(200, "inside"));
  // Writes its authority's PEM file to the given path, which is read back below, and passes
  // decrypted requests on to the plain server's port. That is why a trusted exchange returns the
  // body scripted on the plain server.
  FakeTlsServer company(authority, server.port());
  // The folder form wants the authority under its subject's hash.
  const std::filesystem::path folder = keys.path() / "certs";
  std::filesystem::create_directories(folder);
  {
    // Reads the certificate back to work out the file name under which OpenSSL looks for it in a
    // hashed folder.
    FILE* in = std::fopen(authority.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    // Closed before the check on the certificate, because a failing ASSERT returns from the test
    // at once and would leave the file open.
    std::fclose(in);
    ASSERT_NE(cert, nullptr);
    // Room for eight hex digits, the ending .0 and the terminating zero, 11 bytes in all. The
    // digit after the dot tells apart authorities whose subjects hash alike; the first one gets 0.
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    // PEM_read_X509 allocated the certificate and the caller owns it. It is needed only for the
    // hash, since the folder receives a copy of the file itself.
    X509_free(cert);
    std::filesystem::copy_file(authority, folder / name);
  }
  // The values of the two variables for one client, with nullopt meaning unset, and whether the
  // company's certificate should then be accepted.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> folders;
    bool trusted;
  };
  // SSL_CERT_DIR holds a list separated by colons. The third case puts a missing folder first, so
  // a client that gives up at the first bad entry fails it. The last case shows that an unreadable
  // file adds no trust and still ends in the ordinary unknown-issuer error.
  const Case cases[] = {
      {"named nowhere", std::nullopt, std::nullopt, false},
      {"in SSL_CERT_FILE", authority.string(), std::nullopt, true},
      {"in a hashed folder of SSL_CERT_DIR, after one that is missing", std::nullopt,
       (keys.path() / "missing").string() + ":" + folder.string(), true},
      {"in an unreadable SSL_CERT_FILE", (keys.path() / "missing.pem").string(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Set before client() is called, so the new client sees this case's values whether it reads
    // them when it is made or when it sends.
    env::set_for_testing("SSL_CERT_FILE", c.file);
    env::set_for_testing("SSL_CERT_DIR", c.folders);
    // Unset so that a value in the environment of whoever runs the tests cannot change the outcome
    // of a case.
    env::set_for_testing("VELTRIN_CA_FILE", std::nullopt);
    http::TransferInfo info;
    auto response = client()->send(request_to(company.origin() + "/x"), &info);
    // Cleared straight after the send and before any check: a failing ASSERT leaves the test
    // immediately and would otherwise hand these overrides to the tests that follow.
    env::clear_testing_overrides();
    if (c.trusted) {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
      EXPECT_EQ(response->body, "inside") << c.name;
      continue;
    }
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(info.connect_step, http::ConnectStep::Tls) << c.name;
    // Separates an issuer that is not known from other TLS failures, which carry the same connect
    // step.
    EXPECT_TRUE(info.issuer_unknown) << c.name;
    EXPECT_NE(response.error().find("name its PEM file in SSL_CERT_FILE or a folder of them in SSL_CERT_DIR"),
              std::string::npos)
        << c.name << ": " << response.error();
  }
}

TEST(HttpClient, RedirectKeepsAuthorizationOnTheSameHostOnly) {
  FakeProvider origin;
  FakeProvider other;
  // A relative location, which the client has to resolve against the URL it just asked. The other
  // redirect below gives a full URL.
  origin.on("GET", "/same", ScriptedResponse::redirect(302, "/landing"));
  origin.on("GET", "/landing", ScriptedResponse::text(200, "same host"));
  // Both fakes run on this machine and differ in their port, and that is enough for the second to
  // count as another host that must not receive the token.
  origin.on("GET", "/away", ScriptedResponse::redirect(307, other.origin() + "/landing"));
  other.on("GET", "/landing", ScriptedResponse::text(200, "other host"));

  auto same = request_to(origin.origin() + "/same");
  same.bearer("sk-secret");
  auto same_answer = client()->send(same);
  ASSERT_TRUE(same_answer.ok()) << same_answer.error();
  EXPECT_EQ(same_answer->body, "same host");
  // Reads the header recorded at the landing page, the second request of the exchange, because the
  // first one would carry the token in any case.
  EXPECT_EQ(origin.requests_to("GET", "/landing").at(0).header("authorization"), "Bearer sk-secret");

  auto away = request_to(origin.origin() + "/away");
  away.bearer("sk-secret");
  auto away_answer = client()->send(away);
  ASSERT_TRUE(away_answer.ok()) << away_answer.error();
  EXPECT_EQ(away_answer->status, 200);
  EXPECT_EQ(away_answer->body, "other host");
  // The effective URL is the one that finally answered, not the one the caller asked for.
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
  // Registers the port as public for as long as this object lives. It has a name because an
  // unnamed temporary would be gone before the first request.
  net::PublicForTesting public_outside(outside.port());
  inside.on("GET", "/secret", ScriptedResponse::text(200, "inside"));
  inside.on("GET", "/hop", ScriptedResponse::redirect(302, "/secret"));
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  outside.on("GET", "/to-inside", ScriptedResponse::redirect(302, inside.origin() + "/secret"));
  outside.on("GET", "/to-localhost",
             ScriptedResponse::redirect(307, "http://localhost:" + std::to_string(inside.port()) + "/secret"));

  // One exchange under one rule. The URL is where it starts; a redirect scripted on the fakes may
  // lead it elsewhere.
  struct Case {
    const char* what;
    http::AddressRule rule;
    std::string url;
    std::optional<std::string> body;  // nullopt: refused
  };
  // public_only() refuses an internal address at whichever hop it appears. user_chosen() depends
  // on where the exchange began: starting locally it may stay local, as in /hop to /secret, but
  // starting at the public server it may not turn inward.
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
    // The case by name goes through localhost, which may resolve to the IPv4 or the IPv6 loopback
    // address depending on the machine.
    EXPECT_TRUE(info.refused_address == "127.0.0.1" || info.refused_address == "::1") << info.refused_address;
    EXPECT_NE(answer.error().find("is not allowed (a local, private or reserved address)"), std::string::npos)
        << answer.error();
  }
  // The two are the user's direct request for /secret and the one that arrived there through /hop.
  // The refused cases left no trace on the server.
  EXPECT_EQ(inside.requests_to("GET", "/secret").size(), 2u) << "only the user's own local requests got there";

  // Copies of a rule share its start: a later request of the same task (the
  // package a public manifest names) may not go inside either.
  const http::AddressRule task = http::AddressRule::user_chosen();
  // Has to be sent before the package request: reaching a public server is what settles the start
  // held by the shared rule. On its own, the package URL would be allowed under user_chosen().
  auto manifest = request_to(outside.origin() + "/page");
  manifest.addresses = task;
  ASSERT_TRUE(client()->send(manifest).ok());
  auto package = request_to(inside.origin() + "/secret");
  package.addresses = task;
  http::TransferInfo info;
  EXPECT_FALSE(client()->send(package, &info).ok());
  EXPECT_EQ(info.failure, http::FailureKind::AddressRefused);
  // Still the two from the table above, so the package request was refused without reaching the
  // service.
  EXPECT_EQ(inside.requests_to("GET", "/secret").size(), 2u);
}

// Every address of this machine beyond the loopback, asked for as a model
// would ask: refused before the connect and named as this machine's, while a
// service bound to every address answers at the loopback port that plays a
// public server. The user's own choice of such an address still works.
TEST(HttpClientOwnAddresses, AreRefusedWhateverTheirRange) {
  FakeProvider service(FakeProvider::Listen::AllAddresses);
  service.on("GET", "/page", ScriptedResponse::text(200, "local service"));
  net::PublicForTesting plays_public(service.port());
  // The port is registered as public, so even public_only() lets this loopback request through. It
  // proves that the service answers before the refusals below are given any meaning.
  auto through_loopback = request_to(service.origin() + "/page");
  through_loopback.addresses = http::AddressRule::public_only();
  auto answer = client()->send(through_loopback);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body, "local service");

  const auto own = netns_test::non_loopback_own_addresses();
  // Skips only the rest: the loopback part above has already run on machines without another
  // address.
  if (own.empty()) GTEST_SKIP() << "no interface here carries an address beyond the loopback";
  // Counts the requests the service should have recorded, starting with the loopback one just
  // made.
  size_t reached = 1;
  for (const std::string& ip : own) {
    SCOPED_TRACE(ip);
    // An IPv6 literal has to stand in brackets inside a URL, or its colons would run into the one
    // before the port.
    const std::string url = "http://" + netns_test::url_host(ip) + ":" + std::to_string(service.port()) + "/page";
    auto model_asks = request_to(url);
    model_asks.addresses = http::AddressRule::public_only();
    http::TransferInfo info;
    auto refused = client()->send(model_asks, &info);
    ASSERT_FALSE(refused.ok()) << refused->body;
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused);
    // The port is registered as public here too, yet the request is refused and the text speaks of
    // this machine. So belonging to the machine is judged apart from the address range.
    EXPECT_EQ(info.refused_address, ip);
    EXPECT_NE(refused.error().find("is not allowed (an address of this machine)"), std::string::npos)
        << refused.error();
    if (ip.starts_with("fe80:")) continue;  // a link-local peer needs its interface named
    auto user_asks = request_to(url);
    user_asks.addresses = http::AddressRule::user_chosen();
    auto fetched = client()->send(user_asks);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->body, "local service");
    // Addresses skipped above do not count. With one ordinary and one link-local address the total
    // is 2: the loopback request and one from the user.
    ++reached;
  }
  EXPECT_EQ(service.requests_to("GET", "/page").size(), reached) << "only the loopback and the user's own requests";
}

// The check before the connect knows the addresses as last read; one the
// machine gained since then is caught on the connected socket, before a
// byte of the request is sent.
TEST(HttpClientOwnAddresses, AnAddressGainedAfterTheCheckIsRefusedOnceConnected) {
  if (!netns_test::inside()) GTEST_SKIP() << "changes an interface: runs in the namespace of InNetworkNamespace";
  FakeProvider service(FakeProvider::Listen::AllAddresses);
  service.on("GET", "/page", ScriptedResponse::text(200, "local service"));
  // Freezes the list of the machine's addresses as the client knows it, so it must exist before
  // the new address is added. Otherwise the check before the connect could already see it.
  net::InterfaceAddressesHeldForTesting held;
  const std::string gained = "100.128.0.7";
  ASSERT_TRUE(netns_test::add_address(gained));
  // Guards the meaning of the test: if the first check already refused the address, the
  // expectations below would pass without the later check ever running.
  ASSERT_FALSE(net::is_internal_peer(gained, service.port())) << "the check before the connect lets it pass";
  auto request = request_to("http://" + gained + ":" + std::to_string(service.port()) + "/page");
  request.addresses = http::AddressRule::public_only();
  http::TransferInfo info;
  auto refused = client()->send(request, &info);
  ASSERT_FALSE(refused.ok()) << refused->body;
  EXPECT_EQ(info.failure, http::FailureKind::AddressRefused);
  EXPECT_EQ(info.refused_address, gained);
  EXPECT_NE(refused.error().find("(an address of this machine)"), std::string::npos) << refused.error();
  // The connection was made, but the service recorded no request, so the refusal came before
  // anything was sent over it.
  EXPECT_TRUE(service.requests().empty());
}

/// The user's proxy variables for the length of a test: the given ones set,
/// every other unset, so the machine's own cannot interfere.
class UserProxyVariables {
 public:
  // Unsets the whole group first and sets the given ones afterwards; the other order would wipe
  // them again. Both spellings are covered because either may be present on the machine.
  explicit UserProxyVariables(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env::set_for_testing(name, std::nullopt);
    }
    for (const auto& [name, value] : set) env::set_for_testing(name, value);
  }
  // Clears the overrides as a whole, not just the names set here. Two of these objects must
  // therefore not overlap: the end of one would remove the variables of the other.
  ~UserProxyVariables() { env::clear_testing_overrides(); }
};

/// What the proxy was asked since `from` requests.
std::vector<std::string> asked_since(const fakes::FakeForwardProxy& proxy, size_t from) {
  std::vector<std::string> lines;
  // Works on a copy of the list, so requests that arrive meanwhile do not disturb the loop. If
  // nothing was added since the count was taken, the result is empty.
  auto requests = proxy.requests();
  for (size_t i = from; i < requests.size(); ++i) lines.push_back(requests[i].line);
  return lines;
}

// Behind a proxy the user runs on this machine: the proxy is used although
// it is on the loopback, and the rule judges the target it is asked for, by
// address, by name and at every redirect, before the proxy hears of it.
TEST(HttpClientBehindUserProxy, APublicTargetIsFetchedAndAnInternalOneRefused) {
  fakes::FakeForwardProxy proxy;
  FakeProvider outside;
  net::PublicForTesting public_outside(outside.port());
  FakeProvider inside;
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  outside.on("GET", "/to-inside", ScriptedResponse::redirect(302, inside.origin() + "/secret"));
  inside.on("GET", "/secret", ScriptedResponse::text(200, "inside"));
  UserProxyVariables variables({{"http_proxy", proxy.http_url()}});

  // Like the table for direct connections, with the lines the proxy should have recorded added. An
  // empty list means that the refusal came before the proxy was contacted.
  struct Case {
    const char* what;
    http::AddressRule rule;
    std::string url;
    std::optional<std::string> body;  // nullopt: refused
    std::vector<std::string> asked;   // what the proxy heard
  };
  // Leads to the same service as its numeric address, so it shows that a name is resolved and
  // judged here even though a proxy would do the connecting.
  const std::string by_name = "http://localhost:" + std::to_string(inside.port()) + "/secret";
  const Case cases[] = {
      {"a public page", http::AddressRule::public_only(), outside.origin() + "/page", "outside",
       {"GET " + outside.origin() + "/page"}},
      {"an internal address", http::AddressRule::public_only(), inside.origin() + "/secret", std::nullopt, {}},
      {"an internal name", http::AddressRule::public_only(), by_name, std::nullopt, {}},
      {"a public page redirecting inside", http::AddressRule::public_only(), outside.origin() + "/to-inside",
       std::nullopt, {"GET " + outside.origin() + "/to-inside"}},
      {"the user's own local service", http::AddressRule::user_chosen(), inside.origin() + "/secret", "inside",
       {"GET " + inside.origin() + "/secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The proxy lives through all the cases and its record keeps growing. The count taken here
    // marks where this case begins.
    const size_t before = proxy.requests().size();
    auto request = request_to(c.url);
    request.addresses = c.rule;
    http::TransferInfo info;
    auto answer = client()->send(request, &info);
    if (c.body) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->body, *c.body);
    } else {
      ASSERT_FALSE(answer.ok()) << answer->body;
      EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << answer.error();
      EXPECT_NE(answer.error().find("(a local, private or reserved address)"), std::string::npos) << answer.error();
    }
    // Compares the whole list. In the redirect case it must hold the first page alone, which shows
    // that the hop inside was never handed to the proxy.
    EXPECT_EQ(asked_since(proxy, before), c.asked);
  }
  EXPECT_EQ(inside.requests_to("GET", "/secret").size(), 1u) << "only the user's own request got there";
}

// The other roads through a proxy: a tunnel for https, SOCKS (the address
// the name was checked by sent to the proxy, never the name), the bypass
// list, and a variable that names no proxy.
TEST(HttpClientBehindUserProxy, TunnelsSocksAndTheBypassList) {
  fakes::FakeForwardProxy proxy;
  FakeProvider outside;
  net::PublicForTesting public_outside(outside.port());
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  FakeProvider inside;
  FakeTlsServer tls_outside;
  // Without this the tunnel case would be refused by the address rule before the proxy was asked.
  // The other TLS server is left unregistered for exactly that outcome.
  net::PublicForTesting public_tls(tls_outside.port());
  FakeTlsServer tls_inside;
  const std::string outside_by_name = "http://localhost:" + std::to_string(outside.port()) + "/page";
  const std::string inside_by_name = "http://localhost:" + std::to_string(inside.port()) + "/x";
  // Sends under the strict rule throughout, so what differs between the blocks below is the proxy
  // variables and the target.
  auto send = [](const std::string& url, http::TransferInfo& info) {
    auto request = request_to(url);
    request.addresses = http::AddressRule::public_only();
    return client()->send(request, &info);
  };
  http::TransferInfo info;
  {
    UserProxyVariables variables({{"HTTPS_PROXY", proxy.http_url()}});
    // The public target's certificate is trusted by nobody: the handshake
    // inside the tunnel fails, after the proxy was asked for it.
    auto tunnel = send(tls_outside.origin() + "/x", info);
    EXPECT_FALSE(tunnel.ok());
    EXPECT_EQ(info.failure, http::FailureKind::Connect) << tunnel.error();
    EXPECT_EQ(asked_since(proxy, 0), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tls_outside.port())});
    auto refused = send(tls_inside.origin() + "/x", info);
    // The text is read only when there is an error, since this check continues after a failure and
    // the result might then hold a response.
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << (refused.ok() ? "" : refused.error());
    EXPECT_EQ(tls_inside.handshakes(), 0);
    // No variable for http: straight to the peer.
    auto direct = send(outside.origin() + "/page", info);
    ASSERT_TRUE(direct.ok()) << direct.error();
    // The single entry is the CONNECT from above: neither the refused tunnel nor the direct http
    // request added one.
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  {
    // Each block has its own variables object, whose end clears the overrides before the next
    // block sets others.
    UserProxyVariables variables({{"all_proxy", "socks5://127.0.0.1:" + std::to_string(proxy.port())}});
    const size_t before = proxy.requests().size();
    auto fetched = send(outside_by_name, info);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->body, "outside");
    auto refused = send(inside_by_name, info);
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << (refused.ok() ? "" : refused.error());
    // Where "localhost" also names ::1 (as many machines' hosts files
    // have it), that checked address is tried first and gives way to the
    // next; the proxy is only ever asked for addresses, never the name.
    const std::string port = std::to_string(outside.port());
    const auto asked = asked_since(proxy, before);
    ASSERT_FALSE(asked.empty());
    // The last line is the attempt that worked. The address it names is the one the public server
    // listens on.
    EXPECT_EQ(asked.back(), "SOCKS5 127.0.0.1:" + port);
    for (const auto& line : asked) {
      EXPECT_TRUE(line == "SOCKS5 127.0.0.1:" + port || line == "SOCKS5 ::1:" + port) << line;
    }
  }
  {
    // The list is written with a blank after the comma, so localhost matches only if the entries
    // are trimmed.
    UserProxyVariables variables({{"http_proxy", proxy.http_url()}, {"no_proxy", "example.org, localhost"}});
    const size_t before = proxy.requests().size();
    ASSERT_TRUE(send(outside_by_name, info).ok()) << "bypassed: straight to the peer";
    EXPECT_EQ(info.failure, http::FailureKind::None);
    // Being on the bypass list removes the proxy and not the address rule: the internal service is
    // refused on the direct way as well.
    auto refused = send(inside_by_name, info);
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << (refused.ok() ? "" : refused.error());
    ASSERT_TRUE(send(outside.origin() + "/page", info).ok());
    EXPECT_EQ(asked_since(proxy, before), std::vector<std::string>{"GET " + outside.origin() + "/page"});
  }
  {
    UserProxyVariables variables({{"http_proxy", std::string("ftp://127.0.0.1:1")}});
    // A proxy variable that cannot be used fails the request. It is not ignored in favour of a
    // direct connection, and the error names the variable to correct.
    auto unusable = send(outside.origin() + "/page", info);
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(info.failure, http::FailureKind::InvalidRequest);
    EXPECT_NE(unusable.error().find("http_proxy: the proxy scheme \"ftp\" is not supported"), std::string::npos)
        << unusable.error();
  }
  EXPECT_TRUE(inside.requests().empty());
}

// DNS rebinding through the user's proxy: a name answers the check with a
// public address and the proxy's own resolver with a service on this
// machine. The proxy is asked for the address that was checked, never the
// name, so every road (absolute form, SOCKS, CONNECT) reaches the public
// site and nothing on the loopback; TLS still names the host. A name only
// the proxy could resolve stays refused.
TEST(HttpClientBehindUserProxy, TheProxyIsAskedForTheCheckedAddressNotTheName) {
  // A public address that is not contacted: the proxy's routes below send connections for it to a
  // local fake.
  const std::string kPublic = "93.184.215.14";
  net::NameForTesting rebinding("rebind.example", {kPublic});
  // An empty list makes the name fail to resolve on the client's side, while the proxy gets a
  // route for it below.
  net::NameForTesting unknown_here("only-the-proxy.example", {});
  fakes::FakeForwardProxy proxy;
  FakeProvider outside;
  FakeProvider inside;
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  inside.on("GET", "/page", ScriptedResponse::text(200, "inside"));
  // These routes play the proxy's own resolver. Asked by name it leads to the inside service,
  // asked by address to the outside one, so the body that comes back tells which of the two the
  // client sent.
  proxy.route("rebind.example", 80, inside.port());
  proxy.route("only-the-proxy.example", 80, inside.port());
  proxy.route(kPublic, 80, outside.port());
  auto send = [](const std::string& url, http::TransferInfo& info) {
    auto request = request_to(url);
    request.addresses = http::AddressRule::public_only();
    return client()->send(request, &info);
  };

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string asked;
  };
  // The h in the scheme normally leaves the lookup to the proxy. The case below shows that under
  // the strict rule the checked address is sent all the same.
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
  const Case cases[] = {
      {"absolute form through an HTTP proxy", {{"http_proxy", proxy.http_url()}}, "GET http://" + kPublic + "/page"},
      {"SOCKS 5", {{"all_proxy", socks}}, "SOCKS5 " + kPublic + ":80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserProxyVariables variables(c.variables);
    const size_t before = proxy.requests().size();
    http::TransferInfo info;
    auto answer = send("http://rebind.example/page", info);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->body, "outside");
    // Asking by address is a matter between client and proxy. The caller still sees the URL with
    // its name.
    EXPECT_EQ(answer->effective_url, "http://rebind.example/page");
    EXPECT_EQ(asked_since(proxy, before), std::vector<std::string>{c.asked});
    // Applies to the absolute form alone, where the proxy records an HTTP head. The request line
    // carries the address, so the Host header is what tells the site which name was meant.
    if (c.asked.starts_with("GET")) {
      EXPECT_NE(proxy.requests().back().head.find("\r\nHost: rebind.example\r\n"), std::string::npos)
          << proxy.requests().back().head;
    }
    auto refused = send("http://only-the-proxy.example/page", info);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << refused.error();
    // Tells a name that could not be checked apart from one that was checked and found internal.
    EXPECT_EQ(info.refusal, net::Refusal::Unresolved);
    EXPECT_EQ(asked_since(proxy, before).size(), 1u) << "the proxy heard nothing of the unchecked name";
  }

  FakeTlsServer tls_outside;
  FakeTlsServer tls_inside;
  // The same pair of routes as for http, now for port 443: by name to the inside TLS server, by
  // address to the outside one.
  proxy.route("rebind.example", 443, tls_inside.port());
  proxy.route(kPublic, 443, tls_outside.port());
  UserProxyVariables variables({{"https_proxy", proxy.http_url()}});
  const size_t before = proxy.requests().size();
  http::TransferInfo info;
  // The stand-in's certificate is trusted by nobody: the handshake fails,
  // after it showed which name the client asked for.
  auto tunnel = send("https://rebind.example/x", info);
  EXPECT_FALSE(tunnel.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Connect) << (tunnel.ok() ? "" : tunnel.error());
  EXPECT_EQ(asked_since(proxy, before), std::vector<std::string>{"CONNECT " + kPublic + ":443"});
  // The server may note the name slightly after the client has already failed, so this waits for
  // it, at most 200 times 10 ms, or 2 s.
  for (int i = 0; i < 200 && tls_outside.last_server_name().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tls_outside.last_server_name(), "rebind.example");
  EXPECT_EQ(tls_inside.handshakes(), 0);
  EXPECT_TRUE(inside.requests().empty());
}

// Behind the proxy the client follows redirects itself, one hop at a time,
// so each hop's target is judged and handed over by address: a public page
// redirecting to a name that rebinds inside reaches nothing internal, and
// the credentials of the first host stay with it.
TEST(HttpClientBehindUserProxy, EachRedirectHopIsJudgedAndPinnedOnItsOwn) {
  const std::string kFirst = "93.184.215.14";
  const std::string kSecond = "93.184.215.15";
  net::NameForTesting first("first.example", {kFirst});
  net::NameForTesting second("second.example", {kSecond});
  // Resolves openly to the loopback, unlike the two names above, so the hop to it is refused by
  // the check on the client's side.
  net::NameForTesting inward("inward.example", {"127.0.0.1"});
  fakes::FakeForwardProxy proxy;
  FakeProvider site;
  FakeProvider other;
  FakeProvider inside;
  // Redirects by name to the second host. A 303 also turns the POST into a GET, so the form body
  // must not travel on.
  site.on("POST", "/start", ScriptedResponse::redirect(303, "http://second.example/next"));
  site.on("GET", "/inward", ScriptedResponse::redirect(302, "http://inward.example/secret"));
  other.on("GET", "/next", ScriptedResponse::text(200, "second"));
  inside.on("GET", "/secret", ScriptedResponse::text(200, "inside"));
  proxy.route(kFirst, 80, site.port());
  proxy.route(kSecond, 80, other.port());
  // Traps: a client that handed either name to the proxy would land on the inside service and be
  // seen in its record.
  proxy.route("second.example", 80, inside.port());
  proxy.route("inward.example", 80, inside.port());
  UserProxyVariables variables({{"http_proxy", proxy.http_url()}});

  auto request = request_to("http://first.example/start", "POST");
  request.body = "form";
  request.bearer("first-host-token");
  request.addresses = http::AddressRule::public_only();
  http::TransferInfo info;
  auto answer = client()->send(request, &info);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body, "second");
  EXPECT_EQ(answer->effective_url, "http://second.example/next");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET") << "a 303 is followed with a GET";
  EXPECT_FALSE(other.requests()[0].header("authorization")) << "the token stays with the first host";
  // Checked before the second exchange, which adds another request to the same site.
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].header("authorization").value_or(""), "Bearer first-host-token");

  auto inward_hop = request_to("http://first.example/inward");
  inward_hop.addresses = http::AddressRule::public_only();
  auto refused = client()->send(inward_hop, &info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(info.failure, http::FailureKind::AddressRefused) << refused.error();
  EXPECT_EQ(info.refused_address, "127.0.0.1");
  EXPECT_EQ(info.refusal, net::Refusal::Internal);
  // Covers both exchanges, so no hop was sent to the proxy under a name that it routes inside.
  EXPECT_TRUE(inside.requests().empty());
}

// The user's own addresses (a provider's base address, the update source)
// go to the user's proxy by the name the user gave, so a proxy that allows or
// logs by name sees it and a socks5h proxy resolves it at its end. A proxy
// the user told to resolve here, a redirect to another host, and the same
// name named from outside go by the checked address.
TEST(HttpClientBehindUserProxy, TheUsersOwnTargetIsAskedForByName) {
  // Fixes localhost to one address, so the lines expected from the proxy do not depend on the
  // machine's hosts file.
  net::NameForTesting local("localhost", {"127.0.0.1"});
  net::NameForTesting elsewhere("elsewhere.example", {"127.0.0.1"});
  fakes::FakeForwardProxy proxy;
  FakeProvider site;
  FakeProvider other;
  FakeTlsServer tls;
  const std::string port = std::to_string(site.port());
  const std::string models = "http://localhost:" + port + "/v1/models";
  const std::string moved = "http://elsewhere.example:" + std::to_string(other.port()) + "/v1/models";
  site.on("GET", "/v1/models", ScriptedResponse::text(200, "models"));
  site.on("GET", "/old", ScriptedResponse::redirect(302, moved));
  other.on("GET", "/v1/models", ScriptedResponse::text(200, "moved models"));
  // Nothing needs to listen on 8443 itself. The route exists for the name alone, so the tunnel
  // reaches the TLS server only if the proxy is asked for localhost.
  proxy.route("localhost", 8443, tls.port());
  proxy.route("localhost", site.port(), site.port());
  const std::string socks = "127.0.0.1:" + std::to_string(proxy.port());

  // Who named the URL decides the form: User lets the name through to the proxy, Outside has it
  // replaced by the checked address. The last case repeats the URL of an earlier one to show that
  // difference alone.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string url;
    http::NamedBy named_by;
    std::vector<std::string> asked;
    std::optional<std::string> body;  // nullopt: the TLS stand-in is trusted by nobody
  };
  // In the redirect case the user named the first host only. The second line therefore holds the
  // address, although the request as a whole is marked as named by the user.
  const Case cases[] = {
      {"an https provider through an HTTP proxy", {{"https_proxy", proxy.http_url()}}, "https://localhost:8443/v1",
       http::NamedBy::User, {"CONNECT localhost:8443"}, std::nullopt},
      {"plain http in absolute form", {{"http_proxy", proxy.http_url()}}, models, http::NamedBy::User,
       {"GET " + models}, "models"},
      {"socks5h resolves the name at the proxy", {{"all_proxy", "socks5h://" + socks}}, models, http::NamedBy::User,
       {"SOCKS5 localhost:" + port}, "models"},
      {"socks5 was told to resolve here", {{"all_proxy", "socks5://" + socks}}, models, http::NamedBy::User,
       {"SOCKS5 127.0.0.1:" + port}, "models"},
      {"a redirect to another host goes by address", {{"http_proxy", proxy.http_url()}},
       "http://localhost:" + port + "/old", http::NamedBy::User,
       {"GET http://localhost:" + port + "/old", "GET http://127.0.0.1:" + std::to_string(other.port()) + "/v1/models"},
       "moved models"},
      {"the same name from outside goes by address", {{"http_proxy", proxy.http_url()}}, models,
       http::NamedBy::Outside, {"GET http://127.0.0.1:" + port + "/v1/models"}, "models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends with the loop body, so one case's proxy settings are gone before the next case sets its
    // own.
    UserProxyVariables variables(c.variables);
    const size_t before = proxy.requests().size();
    auto request = request_to(c.url);
    request.named_by = c.named_by;
    http::TransferInfo info;
    auto answer = client()->send(request, &info);
    if (c.body) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->body, *c.body);
    } else {
      EXPECT_FALSE(answer.ok());
      EXPECT_EQ(info.failure, http::FailureKind::Connect) << (answer.ok() ? "" : answer.error());
    }
    EXPECT_EQ(asked_since(proxy, before), c.asked);
    // Picks the cases whose first request named localhost in absolute form. The entry at the
    // earlier count is that first request, and its Host header must keep the port because it is
    // not the default one.
    if (c.asked.front().starts_with("GET http://localhost")) {
      EXPECT_NE(proxy.requests()[before].head.find("\r\nHost: localhost:" + port + "\r\n"), std::string::npos)
          << proxy.requests()[before].head;
    }
  }
  // The TLS case ran inside the loop, but the server's own thread may still be recording the name,
  // hence a wait of up to 2 s.
  for (int i = 0; i < 200 && tls.last_server_name().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tls.last_server_name(), "localhost") << "TLS inside the tunnel names the host";
}

// A name with an address the user's proxy cannot reach (an IPv6 one, for a
// proxy without IPv6) gives way to its next checked address when the proxy
// says so; the proxy is still asked for addresses only.
TEST(HttpClientBehindUserProxy, AnAddressTheProxyCannotReachGivesWayToTheNext) {
  const std::string kUnreachable = "2606:4700::6810:84e5";
  const std::string kPublic = "93.184.215.14";
  net::NameForTesting dual("dual.example", {kUnreachable, kPublic});
  fakes::FakeForwardProxy proxy;
  FakeProvider outside;
  outside.on("GET", "/page", ScriptedResponse::text(200, "outside"));
  // A port with no listener makes the proxy's own connection fail, which it reports to the client
  // as it would for an address out of its reach.
  proxy.route(kUnreachable, 80, closed_port());
  proxy.route(kPublic, 80, outside.port());
  UserProxyVariables variables({{"all_proxy", "socks5h://127.0.0.1:" + std::to_string(proxy.port())}});
  auto request = request_to("http://dual.example/page");
  request.addresses = http::AddressRule::public_only();
  http::TransferInfo info;
  auto answer = client()->send(request, &info);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body, "outside");
  // The failed first attempt leaves nothing behind in the record once a later address works.
  EXPECT_EQ(info.failure, http::FailureKind::None);
  // The order matters as well: the addresses are tried as the name listed them. The extra
  // parentheses keep the commas inside the braces from being read as separate macro arguments.
  EXPECT_EQ(asked_since(proxy, 0),
            (std::vector<std::string>{"SOCKS5 " + kUnreachable + ":80", "SOCKS5 " + kPublic + ":80"}));
}

TEST(HttpClient, StreamsChunksInOrderAndStopsWhenTheCallerSaysSo) {
  FakeProvider server;
  // The pause between events lets them arrive one by one, which the second half of the test needs:
  // its callback must see the first event without the next one attached.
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
  // With a chunk callback the body goes to the callback and is not collected a second time in the
  // response.
  EXPECT_TRUE(whole->body.empty());

  std::string first;
  // The same request is sent again with another callback. Returning false ends the exchange after
  // the first chunk, and that counts as a success, since the caller asked for it.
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
  // The status is unusual on purpose, so it cannot be confused with a default when it turns up
  // both in the callback and in the response.
  slow.status = 202;
  server.on("POST", "/slow", slow);
  int seen_status = 0;
  auto request = request_to(server.origin() + "/slow", "POST");
  // Well below the 60 s pause of the stream. If returning false from on_head did not end the
  // exchange, the request would time out and the test would fail.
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
  // Written by the canceller thread while the sending thread reads it through the callback, so it
  // has to be atomic.
  std::atomic<bool> cancel{false};
  auto request = request_to(server.origin() + "/stall");
  request.cancelled = [&] { return cancel.load(); };
  // Waits until the server has the request, so the cancellation hits an exchange that is under way
  // and not one that has yet to start.
  std::thread canceller([&] {
    server.wait_for_requests(1);
    cancel.store(true);
  });
  http::TransferInfo info;
  auto response = client()->send(request, &info);
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole program through std::terminate.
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
  // Far below the total limit of 20 s, so the silence of the server is what ends this exchange.
  idle.idle_timeout = 100ms;
  auto idle_answer = client()->send(idle, &info);
  ASSERT_FALSE(idle_answer.ok());
  EXPECT_EQ(info.failure, http::FailureKind::IdleTimeout);

  auto total = request_to(server.origin() + "/stall");
  // The same silent server, now with the short limit on the whole exchange. The two limits must be
  // told apart by their failure kind.
  total.total_timeout = 100ms;
  auto total_answer = client()->send(total, &info);
  ASSERT_FALSE(total_answer.ok());
  EXPECT_EQ(info.failure, http::FailureKind::Timeout);

  auto big = request_to(server.origin() + "/big");
  // The scripted body has 5000 bytes and so passes the cap by 904. The exchange fails as a whole
  // and does not return a shortened body.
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
  // The value holds a blank and an ampersand. The blank must become %20 and not a plus sign, and
  // the ampersand %26, or it would start a new field.
  form.form_body({{"q", "a b&c"}, {"lang", "zh-CN"}});
  ASSERT_TRUE(client()->send(form).ok());

  auto multipart = request_to(server.origin() + "/form", "POST");
  // The first part has a file name and a content type, the second neither, so a file and a plain
  // field travel in one body.
  multipart.multipart = {{"file", "RIFFdata", "", "clip.wav", "audio/wav"}, {"model", "whisper-1", "", {}, {}}};
  ASSERT_TRUE(client()->send(multipart).ok());

  auto seen = server.requests_to("POST", "/form");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "q=a%20b%26c&lang=zh-CN");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  // The boundary is chosen by the client, so only the start of the header is fixed. For the same
  // reason the body is searched for its pieces and not compared whole.
  EXPECT_EQ(seen[1].header("content-type")->rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(seen[1].body.find("filename=\"clip.wav\""), std::string::npos);
  EXPECT_NE(seen[1].body.find("RIFFdata"), std::string::npos);
  EXPECT_NE(seen[1].body.find("whisper-1"), std::string::npos);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  FakeProvider server;
  // Echoes the target, which differs for each request, so an answer delivered to the wrong thread
  // shows up as a wrong body.
  server.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    return ScriptedResponse::text(200, r.target);
  });
  // One client for all the threads, unlike the other tests, because sharing it is what is being
  // tested.
  auto shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The rest
    // is captured by reference, which holds since the threads are joined before those variables go
    // away.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string target = "/n?i=" + std::to_string(i) + "&j=" + std::to_string(j);
        auto response = shared->send(request_to(server.origin() + target));
        // Counted and not asserted inside the thread: an ASSERT there would leave only the lambda,
        // and the total below shows any loss.
        if (response.ok() && response->body == target) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads with five requests each.
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  // A code without a standard phrase still gives the number, followed by a fixed text, so the
  // result is never empty.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
