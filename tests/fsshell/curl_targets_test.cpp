// How curl's addresses are read, resolved and checked, with a resolver of
// the test's own: which host curl would connect to, and which readings are
// refused rather than guessed.
#include "skills/builtins/curl_targets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using skills::builtins::CurlAddressRule;
using skills::builtins::check_curl_addresses;

class CurlTargets : public testing::Test {
 protected:
  void SetUp() override {
    // The resolver lambda holds this fixture's address, so TearDown must take the rule out before
    // the fixture is destroyed.
    skills::builtins::set_curl_address_rule_for_testing(CurlAddressRule{
        [this](const std::string& host) -> Result<std::vector<std::string>> {
          // Recorded before the lookup, so names that fail to resolve are counted too.
          resolved.push_back(host);
          if (auto found = hosts.find(host); found != hosts.end()) return found->second;
          return fail("Name or service not known");
        },
        [](const std::string& ip) { return ip.starts_with("10.") || ip == "::1"; }});
  }
  void TearDown() override { skills::builtins::set_curl_address_rule_for_testing(std::nullopt); }

  // Keys are lower case, so Site.Example is found only if the checker lowers it first.
  // inner.example pairs a public address with an internal one, to show that a single internal
  // address among several is enough to refuse the host.
  std::map<std::string, std::vector<std::string>> hosts = {{"site.example", {"203.0.113.5", "2001:db8::5"}},
                                                           {"inner.example", {"203.0.113.6", "10.1.1.1"}}};
  std::vector<std::string> resolved;
};

TEST_F(CurlTargets, EachHostIsCheckedAsCurlReadsIt) {
  struct Case {
    std::string address;
    std::vector<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {"https://site.example/a?b", {"site.example"}},
      {"HTTPS://Site.Example:8443/x", {"site.example"}},
      {"site.example/path", {"site.example"}},
      {"http://user:pw@site.example:82/", {"site.example"}},
      {"http://203.0.113.9:8080/", {}},  // a numeric address is checked as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    resolved.clear();
    auto checked = check_curl_addresses({c.address}, false);
    ASSERT_TRUE(checked.ok()) << checked.error();
    // Comparing the whole list also shows that each name is looked up once and that the numeric
    // address never reaches the resolver.
    EXPECT_EQ(resolved, c.resolved);
  }
}

TEST_F(CurlTargets, InternalUnresolvedAndAmbiguousAddressesAreRefused) {
  struct Case {
    std::string address;
    std::string error;
  };
  // Text before an @ is user information, not the host, so the two site.example@ cases must be
  // judged by the number after it. The doubled backslash in the source is a single one in the
  // address, and it does not end the host there.
  const std::vector<Case> cases = {
      {"http://inner.example/", "curl cannot fetch inner.example: it leads to 10.1.1.1, a loopback, private, "
                                "link-local or other internal address. Only public addresses can be fetched."},
      {"http://10.0.0.1/", "curl cannot fetch 10.0.0.1: it leads to 10.0.0.1, a loopback, private, link-local or "
                           "other internal address. Only public addresses can be fetched."},
      {"http://site.example@10.2.2.2/", "curl cannot fetch 10.2.2.2: it leads to 10.2.2.2, a loopback, private, "
                                        "link-local or other internal address. Only public addresses can be fetched."},
      {"http://site.example\\@10.2.2.2/", "curl cannot fetch 10.2.2.2: it leads to 10.2.2.2, a loopback, private, "
                                          "link-local or other internal address. Only public addresses can be "
                                          "fetched."},
      {"http://gone.example/", "curl cannot fetch gone.example: the name does not resolve (Name or service not known)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto checked = check_curl_addresses({c.address}, false);
    ASSERT_FALSE(checked.ok()) << c.address;
    EXPECT_EQ(checked.error(), c.error);
  }
  const size_t resolved_before = resolved.size();
  // Each of these has something in its host or port that is refused: two @ signs, a trailing dot,
  // %74 (an encoded t), a backslash in the name, a port above 65535, no host at all, and a letter
  // o in the port.
  for (std::string address : {"http://a@b@site.example/", "http://site.example./", "http://si%74e.example/",
                              "http://site\\.example/", "http://site.example:99999/", "http://:80/",
                              "http://site.example:8o/"}) {
    SCOPED_TRACE(address);
    auto checked = check_curl_addresses({address}, false);
    ASSERT_FALSE(checked.ok()) << address;
    // This message quotes the whole address, unlike the errors above, which name the host that was
    // read from it.
    EXPECT_EQ(checked.error(), "curl cannot fetch " + address +
                                ": its host could not be checked (host names may use only letters, digits, dots and "
                                "hyphens).");
  }
  EXPECT_EQ(resolved.size(), resolved_before) << "an address read in doubt is never looked up";
}

}  // namespace
