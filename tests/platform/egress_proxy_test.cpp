// The proxy of children that may use the network: public peers are reached
// in both forms clients use, internal ones never, whatever name leads there.
#include "sandbox/egress_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_forward_proxy.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"
#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace {

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

struct Fetched {
  bool ok = false;
  std::string body;
  std::string error;
};

// curl through the proxy: absolute addresses, or CONNECT with `tunnel`.
Fetched fetch_via(const std::string& proxy_address, const std::string& url, bool tunnel) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--noproxy", "", "-x", proxy_address, url};
  if (tunnel) argv.insert(argv.begin() + 1, "-p");
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  auto run = process::run(process::Command(argv), options);
  if (!run.ok()) return {false, "", run.error()};
  return {run->status.success(), run->stdout_bytes, run->stderr_bytes};
}

Fetched fetch(const egress_proxy::Proxy& proxy, const std::string& url, bool tunnel) {
  return fetch_via(proxy.address(), url, tunnel);
}

TEST(EgressProxy, ReachesPublicPeersAndRefusesInternalOnesInBothForms) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
  net::PublicForTesting public_site(site.port());
  fakes::FakeProvider internal;
  internal.on("GET", "/admin", fakes::ScriptedResponse::text(200, "router admin"));

  auto proxy = egress_proxy::Proxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  for (bool tunnel : {false, true}) {
    auto page = fetch(**proxy, site.origin() + "/page", tunnel);
    EXPECT_TRUE(page.ok) << tunnel << page.error;
    EXPECT_EQ(page.body, "public page") << tunnel;
    const std::string port = std::to_string(internal.port());
    for (const std::string& url : std::vector<std::string>{internal.origin() + "/admin", "http://localhost:" + port + "/admin",
                                   "http://[::1]:" + port + "/admin", "http://10.0.0.1/admin",
                                   "http://169.254.169.254/latest"}) {
      auto refused = fetch(**proxy, url, tunnel);
      EXPECT_FALSE(refused.ok) << url;
      EXPECT_NE(refused.error.find("403"), std::string::npos) << url << ": " << refused.error;
    }
  }
  EXPECT_EQ(site.requests_to("GET", "/page").size(), 2U);
  EXPECT_TRUE(internal.requests().empty());
}

TEST(EgressProxy, AnythingButAProxyRequestIsRefused) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  auto proxy = egress_proxy::Proxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // An origin-form request straight to the proxy names no peer.
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  auto run = process::run(process::Command({"curl", "-sS", "--fail", "--noproxy", "*", (*proxy)->address() + "/x"}),
                          options);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_FALSE(run->status.success());
  EXPECT_NE(run->stderr_bytes.find("400"), std::string::npos) << run->stderr_bytes;
}

/// A connected socket to the proxy's port on 127.0.0.1, or to a unix socket.
int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends `request` raw on `fd` and reads until the proxy closes, `needle`
/// arrived or `limit` passed.
std::string read_for(int fd, const std::string& request, std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string received;
  if (fd < 0) return received;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!needle.empty() && received.find(needle) != std::string::npos) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

/// read_for, then the socket closed.
std::string exchange(int fd, const std::string& request, std::string_view needle = {}) {
  std::string received = read_for(fd, request, needle);
  if (fd >= 0) ::close(fd);
  return received;
}

/// The request for `authority` ("host:port") in either form.
std::string request_for(const std::string& authority, bool tunnel, const std::string& path = "/page") {
  if (tunnel) return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// A refusal names the address and the name it came from and says why, in
// the words the run's proxy was given (the interface language), in the body
// a client shows; the run keeps each refusal once for its answer.
TEST(EgressProxy, ARefusalNamesTheAddressAndWhyInTheRunsWords) {
  net::NameForTesting intranet("intranet.example", {"10.0.0.5"});
  auto worded = egress_proxy::Proxy::start([](std::string_view address, std::string_view host, net::Refusal why) {
    return "refused " + std::string(address) + " for " + std::string(host) +
           (why == net::Refusal::Internal ? " as internal" : " otherwise");
  });
  auto plain = egress_proxy::Proxy::start();
  ASSERT_TRUE(worded.ok() && plain.ok());
  struct Case {
    const egress_proxy::Proxy* proxy;
    std::string words;
  };
  const Case cases[] = {
      {worded->get(), "refused 10.0.0.5 for intranet.example as internal"},
      {plain->get(), "Not allowed to connect to 10.0.0.5 (intranet.example): a local, private or reserved address"},
  };
  for (const Case& c : cases) {
    for (bool tunnel : {false, true}) {
      SCOPED_TRACE(c.words + (tunnel ? " CONNECT" : " GET"));
      const std::string reply = exchange(connect_tcp(c.proxy->port()), request_for("intranet.example:80", tunnel));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
      EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.words + "\n")) << reply;
    }
    EXPECT_EQ(c.proxy->refusals(), std::vector<std::string>{c.words});
  }
}

// Every address of this machine beyond the loopback, in both forms: refused
// and named as this machine's, while the service bound to every address
// answers the same request at the loopback port that plays public.
TEST(EgressProxyOwnAddresses, AreRefusedInBothForms) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  fakes::FakeProvider service(fakes::FakeProvider::Listen::AllAddresses);
  service.on("GET", "/page", fakes::ScriptedResponse::text(200, "local service"));
  net::PublicForTesting plays_public(service.port());
  auto proxy = egress_proxy::Proxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  for (bool tunnel : {false, true}) {
    auto page = fetch(**proxy, service.origin() + "/page", tunnel);
    EXPECT_EQ(page.body, "local service") << tunnel << page.error;
  }
  const auto own = netns_test::non_loopback_own_addresses();
  if (own.empty()) GTEST_SKIP() << "no interface here carries an address beyond the loopback";
  for (const std::string& ip : own) {
    for (bool tunnel : {false, true}) {
      SCOPED_TRACE(ip + (tunnel ? " CONNECT" : " GET"));
      const std::string authority = netns_test::url_host(ip) + ":" + std::to_string(service.port());
      const std::string reply = exchange(connect_tcp((*proxy)->port()), request_for(authority, tunnel));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nNot allowed to connect to " + ip + ": an address of this machine\n")) << reply;
    }
  }
  EXPECT_EQ(service.requests_to("GET", "/page").size(), 2U);
}

// The check before the connect knows the addresses as last read; one the
// machine gained since is caught on the connected socket, before a byte of
// the child's goes out.
TEST(EgressProxyOwnAddresses, AnAddressGainedAfterTheCheckIsRefusedOnceConnected) {
  if (!netns_test::inside()) GTEST_SKIP() << "changes an interface: runs in the namespace of InNetworkNamespace";
  fakes::FakeProvider service(fakes::FakeProvider::Listen::AllAddresses);
  service.on("GET", "/page", fakes::ScriptedResponse::text(200, "local service"));
  net::InterfaceAddressesHeldForTesting held;
  const std::string gained = "100.128.0.8";
  ASSERT_TRUE(netns_test::add_address(gained));
  auto proxy = egress_proxy::Proxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  for (bool tunnel : {false, true}) {
    const std::string authority = gained + ":" + std::to_string(service.port());
    const std::string reply = exchange(connect_tcp((*proxy)->port()), request_for(authority, tunnel));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << tunnel << reply;
    EXPECT_TRUE(reply.ends_with("Not allowed to connect to " + gained + ": an address of this machine\n")) << reply;
    EXPECT_EQ((*proxy)->refusals(),
              std::vector<std::string>{"Not allowed to connect to " + gained + ": an address of this machine"});
  }
  EXPECT_TRUE(service.requests().empty());
}

/// The user's proxy variables for the length of a test: the given ones set,
/// every other unset.
class UserProxyVariables {
 public:
  explicit UserProxyVariables(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env::set_for_testing(name, std::nullopt);
    }
    for (const auto& [name, value] : set) env::set_for_testing(name, value);
  }
  ~UserProxyVariables() { env::clear_testing_overrides(); }
};

std::vector<std::string> lines_of(const fakes::FakeForwardProxy& proxy) {
  std::vector<std::string> lines;
  for (const auto& request : proxy.requests()) lines.push_back(request.line);
  return lines;
}

// Behind the user's own proxy on this machine (HTTP or SOCKS): a public
// target is fetched through it in both forms, an internal one refused
// before the user's proxy hears of it.
TEST(EgressProxy, UsesTheUserProxyAsItsUpstream) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
  net::PublicForTesting public_site(site.port());
  fakes::FakeProvider internal;
  internal.on("GET", "/admin", fakes::ScriptedResponse::text(200, "router admin"));
  fakes::FakeForwardProxy upstream;
  const std::string site_authority = "127.0.0.1:" + std::to_string(site.port());

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> asked;  // GET first, then CONNECT
  };
  const Case cases[] = {
      {"HTTP proxy",
       {{"http_proxy", upstream.http_url()}, {"https_proxy", upstream.http_url()}},
       {"GET http://" + site_authority + "/page", "CONNECT " + site_authority}},
      {"SOCKS proxy", {{"all_proxy", upstream.socks5_url()}}, {"SOCKS5 " + site_authority, "SOCKS5 " + site_authority}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserProxyVariables variables(c.variables);
    auto proxy = egress_proxy::Proxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const size_t before = upstream.requests().size();
    for (bool tunnel : {false, true}) {
      auto page = fetch(**proxy, site.origin() + "/page", tunnel);
      EXPECT_EQ(page.body, "public page") << tunnel << page.error;
      auto refused = fetch(**proxy, internal.origin() + "/admin", tunnel);
      EXPECT_NE(refused.error.find("403"), std::string::npos) << tunnel << refused.error;
    }
    auto lines = lines_of(upstream);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.asked);
  }
  // The forwarded request ends its connection after one answer, and carries
  // none of the child's own proxy headers.
  const auto forwarded = upstream.requests().at(0).head;
  EXPECT_NE(forwarded.find("\r\nConnection: close\r\n"), std::string::npos) << forwarded;
  EXPECT_EQ(text::ascii_lower(forwarded).find("proxy-connection"), std::string::npos) << forwarded;
  EXPECT_TRUE(internal.requests().empty());
}

// DNS rebinding through the user's proxy: a name answers the run's proxy
// with a public address and the user's proxy with a service on this
// machine. The run's proxy asks the user's proxy for the address it
// checked, never the name, in both forms and through SOCKS, so the child
// reaches the public site and nothing inside; a name only the user's proxy
// could resolve stays refused.
TEST(EgressProxy, AsksTheUserProxyForTheCheckedAddressNotTheName) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  const std::string kPublic = "93.184.215.14";
  net::NameForTesting rebinding("rebind.example", {kPublic});
  net::NameForTesting unknown_here("only-the-proxy.example", {});
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
  fakes::FakeProvider internal;
  internal.on("GET", "/page", fakes::ScriptedResponse::text(200, "router admin"));
  fakes::FakeForwardProxy upstream;
  upstream.route("rebind.example", 80, internal.port());
  upstream.route("only-the-proxy.example", 80, internal.port());
  upstream.route(kPublic, 80, site.port());

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> asked;  // absolute form first, then CONNECT
  };
  const Case cases[] = {
      {"HTTP proxy",
       {{"http_proxy", upstream.http_url()}, {"https_proxy", upstream.http_url()}},
       {"GET http://" + kPublic + "/page", "CONNECT " + kPublic + ":80"}},
      {"SOCKS proxy", {{"all_proxy", upstream.socks5_url()}}, {"SOCKS5 " + kPublic + ":80", "SOCKS5 " + kPublic + ":80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserProxyVariables variables(c.variables);
    auto proxy = egress_proxy::Proxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const size_t before = upstream.requests().size();
    for (bool tunnel : {false, true}) {
      auto page = fetch(**proxy, "http://rebind.example/page", tunnel);
      EXPECT_EQ(page.body, "public page") << tunnel << page.error;
      auto refused = fetch(**proxy, "http://only-the-proxy.example/page", tunnel);
      EXPECT_FALSE(refused.ok) << tunnel << refused.body;
      EXPECT_NE(refused.error.find("502"), std::string::npos) << tunnel << refused.error;
    }
    auto lines = lines_of(upstream);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.asked);
  }
  const auto forwarded = upstream.requests().at(0).head;
  EXPECT_NE(forwarded.find("\r\nHost: rebind.example\r\n"), std::string::npos) << forwarded;
  for (const auto& request : site.requests()) EXPECT_EQ(request.header("host").value_or(""), "rebind.example");
  EXPECT_TRUE(internal.requests().empty());
}

// A child that sends a second request on the connection of its first, once
// the first's body is through, must not get it to the user's proxy: that one
// would go wherever the second request names, never checked.
TEST(EgressProxy, OnlyTheFirstRequestOfAConnectionReachesTheUserProxy) {
  fakes::FakeProvider internal;
  const std::string smuggled = "GET " + internal.origin() + "/admin HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string first;  // the first request, its address to come after the method
    std::string body;   // what the site must receive as its body
  };
  const Case cases[] = {
      {"no body", "GET {site}/page HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"a counted body", "POST {site}/form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"a chunked body",
       "POST {site}/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;note=x\r\nhello\r\n3\r\n, w\r\n0\r\nTrailer: t\r\n\r\n",
       "hello, w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeProvider site;
    site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
    site.on("POST", "/form", fakes::ScriptedResponse::text(200, "public page"));
    net::PublicForTesting public_site(site.port());
    std::string first = c.first;
    first.replace(first.find("{site}"), 6, site.origin());
    {
      fakes::FakeForwardProxy upstream;
      UserProxyVariables variables({{"http_proxy", upstream.http_url()}});
      auto proxy = egress_proxy::Proxy::start();
      ASSERT_TRUE(proxy.ok()) << proxy.error();
      // Sent with the first request, and again once its answer came.
      const int fd = connect_tcp((*proxy)->port());
      EXPECT_NE(read_for(fd, first + smuggled, "public page").find("public page"), std::string::npos);
      read_for(fd, smuggled, "", std::chrono::milliseconds(300));
      ::close(fd);
      // Both proxies stop here, so every relay has ended before the logs are read.
    }
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body, c.body);
  }
  EXPECT_TRUE(internal.requests().empty());
}

// Whether the proxy closes `fd` (its end reads as finished) within the
// safety time.
bool closed_by_proxy(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return n == 0;
  }
  return false;
}

// One run's idle connections do not hold its proxy: a client that never
// finishes its request head is let go at the head time-out, a tunnel that
// carries nothing at the idle time-out, and a request that waited behind
// them all is served.
TEST(EgressProxy, IdleConnectionsAreLetGo) {
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
  net::PublicForTesting public_site(site.port());
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());
  auto proxy = egress_proxy::Proxy::start({}, {.head = std::chrono::milliseconds(300),
                                               .idle = std::chrono::milliseconds(300)});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const int port = (*proxy)->port();
  const int tunnel = connect_tcp(port);
  ASSERT_NE(read_for(tunnel, request_for(authority, true), "\r\n\r\n").find(" 200 "), std::string::npos);
  std::vector<int> held;
  for (size_t i = 1; i < egress_proxy::kMaxConnections; ++i) {
    held.push_back(connect_tcp(port));
    ::send(held.back(), "C", 1, MSG_NOSIGNAL);
  }
  EXPECT_NE(exchange(connect_tcp(port), request_for(authority, false), "public page").find("public page"),
            std::string::npos);
  EXPECT_TRUE(closed_by_proxy(tunnel));
  ::close(tunnel);
  for (int fd : held) {
    EXPECT_TRUE(closed_by_proxy(fd));
    ::close(fd);
  }
}

// A listening socket made elsewhere (by a confined run in its own network
// namespace) is served as the proxy's own: the same checks, TCP or unix.
TEST(EgressProxy, ServesAListeningSocketMadeElsewhere) {
  if (!process::find_program("curl").ok()) GTEST_SKIP() << "no curl";
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "public page"));
  net::PublicForTesting public_site(site.port());
  fakes::FakeProvider internal;
  const std::string internal_authority = "127.0.0.1:" + std::to_string(internal.port());
  const std::string site_authority = "127.0.0.1:" + std::to_string(site.port());
  support::TempDir folder("veltrin-proxy-listener");
  const std::string unix_path = (folder.path() / "proxy.sock").string();

  int tcp_port = 0;
  {
    auto proxy = egress_proxy::Proxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error();

    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(tcp, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    tcp_port = ntohs(address.sin_port);
    ASSERT_TRUE((*proxy)->serve_listener(tcp).ok());

    int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    std::snprintf(unix_address.sun_path, sizeof unix_address.sun_path, "%s", unix_path.c_str());
    ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
    ASSERT_EQ(::listen(unix_listener, 8), 0);
    ASSERT_TRUE((*proxy)->serve_listener(unix_listener).ok());

    const std::string via_tcp = "http://127.0.0.1:" + std::to_string(tcp_port);
    for (bool tunnel : {false, true}) {
      EXPECT_EQ(fetch_via(via_tcp, site.origin() + "/page", tunnel).body, "public page") << tunnel;
      EXPECT_NE(fetch_via(via_tcp, internal.origin() + "/", tunnel).error.find("403"), std::string::npos) << tunnel;
      EXPECT_TRUE(exchange(connect_unix(unix_path), request_for(internal_authority, tunnel)).starts_with("HTTP/1.1 403"))
          << tunnel;
    }
    EXPECT_NE(exchange(connect_unix(unix_path), request_for(site_authority, false), "public page").find("public page"),
              std::string::npos);

    auto not_listening = (*proxy)->serve_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_FALSE(not_listening.ok());
    EXPECT_EQ(not_listening.error(), "the socket is not a listening stream socket");
    EXPECT_FALSE((*proxy)->serve_listener(-1).ok());
  }
  EXPECT_TRUE(internal.requests().empty());
  EXPECT_EQ(connect_tcp(tcp_port), -1) << "the proxy closed the socket it was handed";
  EXPECT_EQ(connect_unix(unix_path), -1);
}

}  // namespace
