// The proxy of children that may use the network: public peers are reached
// in both forms clients use, internal ones never, whatever name leads there.
#include "platform/egress_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "platform/net_address.h"
#include "platform/process.h"

namespace {

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

struct Fetched {
  bool ok = false;
  std::string body;
  std::string error;
};

// curl through the proxy: absolute addresses, or CONNECT with `tunnel`.
Fetched fetch(const egress_proxy::Proxy& proxy, const std::string& url, bool tunnel) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--noproxy", "", "-x", proxy.address(), url};
  if (tunnel) argv.insert(argv.begin() + 1, "-p");
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  auto run = process::run(process::Command(argv), options);
  if (!run.ok()) return {false, "", run.error()};
  return {run->status.success(), run->stdout_bytes, run->stderr_bytes};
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

}  // namespace
