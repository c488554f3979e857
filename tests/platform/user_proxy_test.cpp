// The user's proxy variables mean here what they mean to curl: which one
// applies to which address, how a value reads, and which hosts bypass it.
#include "platform/user_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

class UserProxy : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env::set_for_testing(name, std::nullopt);
    }
  }
  void TearDown() override { env::clear_testing_overrides(); }

  static std::string chosen(std::string_view scheme) {
    auto proxy = user_proxy::for_scheme(scheme);
    EXPECT_TRUE(proxy.ok()) << proxy.error();
    return proxy.ok() && *proxy ? (*proxy)->display : "none";
  }
};

TEST_F(UserProxy, WhichVariableAppliesToWhichScheme) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> variables;
    std::string http;
    std::string https;
  };
  const Case cases[] = {
      {"nothing set", {}, "none", "none"},
      {"lower-case per scheme", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}}, "http://h:1", "http://s:2"},
      // A web server's CGI environment lets a request set HTTP_PROXY.
      {"upper-case HTTP_PROXY is never read", {{"HTTP_PROXY", "h:1"}}, "none", "none"},
      {"upper-case HTTPS_PROXY is", {{"HTTPS_PROXY", "s:2"}}, "none", "http://s:2"},
      {"lower case wins", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, "none", "http://low:1"},
      {"all_proxy for the rest", {{"https_proxy", "s:2"}, {"ALL_PROXY", "socks5://a:3"}}, "socks5h://a:3",
       "http://s:2"},
      {"an empty value is unset", {{"http_proxy", ""}, {"all_proxy", "a:3"}}, "http://a:3", "http://a:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const auto& [name, value] : c.variables) env::set_for_testing(name, value);
    EXPECT_EQ(chosen("http"), c.http);
    EXPECT_EQ(chosen("https"), c.https);
  }
}

TEST_F(UserProxy, ValuesReadAsCurlReadsThem) {
  struct Case {
    std::string text;
    user_proxy::Kind kind;
    std::string host;
    int port;
    std::string url;  // what curl is handed
    std::string by_address_url;  // the same for a target handed over as a checked address
  };
  const Case cases[] = {
      {"127.0.0.1:7890", user_proxy::Kind::Http, "127.0.0.1", 7890, "http://127.0.0.1:7890/", "http://127.0.0.1:7890/"},
      {"proxy.lan", user_proxy::Kind::Http, "proxy.lan", 1080, "http://proxy.lan:1080/", "http://proxy.lan:1080/"},
      {"https://proxy.lan/", user_proxy::Kind::Https, "proxy.lan", 443, "https://proxy.lan:443/",
       "https://proxy.lan:443/"},
      {"http://[::1]:3128", user_proxy::Kind::Http, "::1", 3128, "http://[::1]:3128/", "http://[::1]:3128/"},
      {" http://me:p%40ss@host:8080 ", user_proxy::Kind::Http, "host", 8080, "http://me:p%40ss@host:8080/",
       "http://me:p%40ss@host:8080/"},
      // Local resolution becomes the name sent: the rule resolves the target
      // itself; a checked address goes as an address.
      {"socks5://127.0.0.1:1080", user_proxy::Kind::Socks5, "127.0.0.1", 1080, "socks5h://127.0.0.1:1080/",
       "socks5://127.0.0.1:1080/"},
      {"SOCKS5H://me:pw@h:1", user_proxy::Kind::Socks5, "h", 1, "socks5h://me:pw@h:1/", "socks5://me:pw@h:1/"},
      {"socks4://h:1", user_proxy::Kind::Socks4, "h", 1, "socks4a://h:1/", "socks4://h:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto proxy = user_proxy::parse(c.text);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    EXPECT_EQ(proxy->kind, c.kind);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->url, c.url);
    EXPECT_EQ(proxy->by_address_url, c.by_address_url);
    EXPECT_EQ(proxy->display.find('@'), std::string::npos) << "no credentials in messages";
  }
  auto with_password = user_proxy::parse("http://me:p%40ss@host:8080");
  EXPECT_EQ(with_password->user, "me");
  EXPECT_EQ(with_password->password, "p@ss");

  // A value may hold the proxy's password: no failure repeats it.
  for (const char* bad : {"ftp://h:1", "http://", "http://me:secret@h:99999"}) {
    auto refused = user_proxy::parse(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().find("secret"), std::string::npos) << refused.error();
  }
  env::set_for_testing("https_proxy", "gopher://h:1");
  auto unusable = user_proxy::for_scheme("https");
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error(), "https_proxy: the proxy scheme \"gopher\" is not supported");
}

TEST_F(UserProxy, TheBypassList) {
  struct Case {
    std::string host;
    std::string list;
    bool bypassed;
  };
  const Case cases[] = {
      {"anything.example", "*", true},
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"WWW.Example.COM.", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"a.example.org", "localhost, ,example.org", true},
      {"a.example.org", "localhost\texample.org", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"[::1]", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"10.1.2.3", "10.example", false},
      {"example.com", "", false},
      {"example.com", "*.example.com", false},  // no wildcards but "*" alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_proxy::bypassed(c.host, c.list), c.bypassed) << c.host << " in \"" << c.list << "\"";
  }
  env::set_for_testing("http_proxy", "p:1");
  env::set_for_testing("NO_PROXY", "internal.lan");
  EXPECT_FALSE(user_proxy::for_request("http", "wiki.internal.lan")->has_value());
  EXPECT_TRUE(user_proxy::for_request("http", "example.com")->has_value());
}

}  // namespace
