// The connection test against the fake provider, through the real
// dispatcher: what it sends, how it fails, and what it stores.
#include "models/connection_test.h"

#include <gtest/gtest.h>

#include "fakes/fake_forward_proxy.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_tls_server.h"
#include "model_state_fixture.h"
#include "platform/env.h"
#include "platform/name_resolution.h"
#include "support/temp_dir.h"

namespace {

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using models_test::StateTest;
using namespace std::chrono_literals;

constexpr const char* kSuccessEn =
    "Connection successful: the chat endpoint is available and capability detection has been updated.";

class ConnectionTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    server_.on("POST", "/v1/chat/completions", ScriptedResponse::chat_completion("pong"));
    server_.on("GET", "/v1/models", ScriptedResponse::json_answer(200, {{"data", json::array({{{"id", "m"}, {"context_length", 65536}}})}}));
  }

  json form(std::optional<std::string> provider_id, const std::string& key = " sk-form ", const std::string& model = " m ") {
    return {{"settings",
             {{"providerId", provider_id ? json(*provider_id) : json(nullptr)},
              {"providerName", "ignored"},
              {"baseUrl", server_.base_url() + "///"},
              {"apiKey", key},
              {"model", model},
              {"temperature", 1.5}}}};
  }

  std::pair<std::string, int64_t> stored_capabilities(const std::string& id) {
    return with_db([&](sqlite::Connection& db) {
      return db.query_row("SELECT capabilities_json, updated_at FROM model_providers WHERE id = ?1",
                          [](const sqlite::Statement& r) { return std::pair(r.column_text(0), r.column_int(1)); }, id)
          .value();
    });
  }

  FakeProvider server_;
};

TEST_F(ConnectionTest, SuccessPingsTheChatEndpointThenStoresTheProbedCapabilities) {
  clear_providers();
  std::string id = insert_provider("P", true, 1, 1);
  auto answer = invoke("test_model_connection", form(" " + id + " "));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, kSuccessEn);

  auto chats = server_.requests_to("POST", "/v1/chat/completions");
  ASSERT_EQ(chats.size(), 6u) << "the ping and the five probes";
  EXPECT_EQ(chats[0].body,
            R"({"max_tokens":8,"messages":[{"content":"ping","role":"user"}],"model":"m","stream":false,"temperature":0.0})");
  EXPECT_EQ(chats[0].header("authorization"), "Bearer sk-form");
  EXPECT_EQ(chats[0].header("content-type"), "application/json");

  auto [stored, updated_at] = stored_capabilities(id);
  auto capabilities = settings::capabilities::parse_capabilities_json(stored);
  EXPECT_EQ(capabilities.contextWindow, 65536);
  EXPECT_EQ(capabilities.tools, "supported");
  EXPECT_EQ(capabilities.source, "detected");
  EXPECT_GT(updated_at, 1);

  // The new capabilities reach the page with the next listing.
  auto listed = invoke("list_model_providers");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["capabilities"]["contextWindow"], 65536);
}

TEST_F(ConnectionTest, WithoutAKnownProviderIdNothingIsStored) {
  clear_providers();
  std::string id = insert_provider("P", true, 1, 1);
  for (std::optional<std::string> provider_id : {std::optional<std::string>{}, std::optional<std::string>("  "),
                                                  std::optional<std::string>("provider_unknown")}) {
    auto answer = invoke("test_model_connection", form(provider_id));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, kSuccessEn);
  }
  EXPECT_EQ(stored_capabilities(id), std::pair(std::string("{}"), int64_t{1}));
}

TEST_F(ConnectionTest, AnErrorStatusAnswersItsStatusLineAndBody) {
  clear_providers();
  std::string id = insert_provider("P", true, 1, 1);
  server_.on("POST", "/v1/chat/completions", ScriptedResponse::text(404, "Not Found"));
  auto answer = invoke("test_model_connection", form(id));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "HTTP 404 Not Found: Not Found");

  server_.on("POST", "/v1/chat/completions", ScriptedResponse::text(599, "  odd body \n"));
  EXPECT_EQ(invoke("test_model_connection", form(id)).error(), "HTTP 599 <unknown status code>:   odd body \n");
  EXPECT_EQ(server_.requests_to("GET", "/v1/models").size(), 0u) << "no probe after a failed test";
  EXPECT_EQ(stored_capabilities(id).first, "{}");
}

TEST_F(ConnectionTest, NoResponseAnswersTheClientsErrorText) {
  int port;
  {
    FakeProvider closed;
    port = closed.port();
  }
  json settings = form(std::nullopt);
  settings["settings"]["baseUrl"] = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto answer = invoke("test_model_connection", settings);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("error sending request to http://127.0.0.1:" + std::to_string(port) +
                                     "/v1/chat/completions: ",
                                 0),
            0u)
      << answer.error();

  // A stalled endpoint runs into the test's time-out.
  server_.on("POST", "/v1/chat/completions", ScriptedResponse::stall());
  ModelSettings stalled;
  stalled.baseUrl = server_.base_url();
  stalled.apiKey = "k";
  stalled.model = "m";
  auto timed_out = settings::test_model_connection(*state_, stalled, {100ms, {100ms, 100ms}});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  server_.release_stalls();
}

TEST_F(ConnectionTest, BlankFieldsFailInOrderBeforeAnythingIsSent) {
  struct Case {
    const char* language;
    const char* base_url;
    const char* key;
    const char* model;
    const char* error;
  };
  const Case cases[] = {
      {"en", " ", " ", "m", "Base URL is required."},
      {"en", "http://x", "  ", "m", "API Key is required."},
      {"en", "http://x", "k", "", "Model is required."},
      {"zh-CN", "http://x", "k", " ", "模型不能为空"},
  };
  for (const Case& c : cases) {
    set_ui_language(c.language);
    json settings = form(std::nullopt, c.key, c.model);
    settings["settings"]["baseUrl"] = c.base_url;
    auto answer = invoke("test_model_connection", settings);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());

  set_ui_language("zh-CN");
  EXPECT_EQ(invoke("test_model_connection", form(std::nullopt)).value(), "连接成功：聊天接口可用，能力探测已更新。");
}

TEST_F(ConnectionTest, AMaskedKeyFromThePageSendsTheStoredKey) {
  clear_providers();
  auto created = invoke("create_model_provider", {{"input",
                                                   {{"name", "P"},
                                                    {"baseUrl", server_.base_url()},
                                                    {"apiKey", "sk-stored-secret-98765"},
                                                    {"model", "m"},
                                                    {"temperature", 0.2},
                                                    {"isDefault", true}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  std::string masked = (*created)["apiKey"];
  ASSERT_NE(masked, "sk-stored-secret-98765");

  ASSERT_TRUE(invoke("test_model_connection", form((*created)["id"].get<std::string>(), masked)).ok());
  ASSERT_TRUE(invoke("test_model_connection", form(std::nullopt, masked)).ok()) << "the active provider's key";
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer sk-stored-secret-98765") << request.path;
  }
}

TEST_F(ConnectionTest, ArgumentErrorsReachThePage) {
  json settings = form(std::nullopt);
  settings["settings"].erase("temperature");
  auto answer = invoke("test_model_connection", settings);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("temperature"), std::string::npos) << answer.error();
  EXPECT_TRUE(server_.requests().empty());
}

// A provider the user typed by name goes to the user's proxy by that name:
// an absolute-form request naming the host for http, CONNECT host:port for
// https, so a proxy that allows or logs by name sees it.
TEST_F(ConnectionTest, AProviderTypedByNameIsAskedOfTheUsersProxyByName) {
  net::NameForTesting local("localhost", {"127.0.0.1"});
  fakes::FakeForwardProxy proxy;
  fakes::FakeTlsServer tls;
  proxy.route("localhost", 8443, tls.port());
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env::set_for_testing(name, std::nullopt);
  }
  env::set_for_testing("http_proxy", proxy.http_url());
  env::set_for_testing("https_proxy", proxy.http_url());
  clear_providers();
  const std::string by_name = "http://localhost:" + std::to_string(server_.port()) + "/v1";
  json plain = form(std::nullopt);
  plain["settings"]["baseUrl"] = by_name;
  auto answer = invoke("test_model_connection", plain);
  json tunnelled = form(std::nullopt);
  tunnelled["settings"]["baseUrl"] = "https://localhost:8443/v1";
  auto refused = invoke("test_model_connection", tunnelled);
  env::clear_testing_overrides();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, kSuccessEn);
  auto asked = proxy.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].line, "POST " + by_name + "/chat/completions");
  EXPECT_EQ(asked.back().line, "CONNECT localhost:8443") << "the stand-in's certificate is trusted by nobody";
  EXPECT_FALSE(refused.ok());
  for (const auto& request : asked) EXPECT_EQ(request.line.find("127.0.0.1"), std::string::npos) << request.line;
}

// Behind a company's TLS-inspecting proxy its authority is named the way
// every client on the machine takes it: in SSL_CERT_FILE. The program
// trusts it beside the system's; without it, the failure says which
// variable to set.
TEST_F(ConnectionTest, AnAuthorityNamedOnlyInSslCertFileIsTrusted) {
  support::TempDir keys("veltrin-company-ca");
  const std::filesystem::path authority = keys.path() / "company-ca.pem";
  fakes::FakeTlsServer company(authority, server_.port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "VELTRIN_CA_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env::set_for_testing(name, std::nullopt);
  }
  clear_providers();
  json behind = form(std::nullopt);
  behind["settings"]["baseUrl"] = company.origin() + "/v1";

  auto untrusted = invoke("test_model_connection", behind);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("unable to get local issuer certificate (the certificate's issuer is not trusted "
                                   "here; to trust a certificate authority of your own"),
            std::string::npos)
      << untrusted.error();
  EXPECT_NE(untrusted.error().find("SSL_CERT_FILE"), std::string::npos) << untrusted.error();

  env::set_for_testing("SSL_CERT_FILE", authority.string());
  auto trusted = invoke("test_model_connection", behind);
  env::clear_testing_overrides();
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(*trusted, kSuccessEn);
  EXPECT_FALSE(server_.requests_to("POST", "/v1/chat/completions").empty());
}

}  // namespace
