// The install's key file deleted while secrets are sealed under it, then a
// new start: the program says so in its log, names every secret to enter
// again, shows them empty rather than as masks of ciphertext, lets them be
// typed again, and a chat with the unopenable provider key fails as an error
// run instead of answering the "configure your key" placeholder.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "engine_fixture.h"
#include "platform/secret_store.h"
#include "settings/api_keys.h"
#include "startup/lost_secrets.h"
#include "startup/register_commands.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

class LostKey : public EngineDb {
 protected:
  void SetUp() override {
    EngineDb::SetUp();
    app.manage(db.state_ptr());
  }

  Result<json> call(const std::string& name, const json& args = json::object()) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    bool known = dispatcher.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (future.wait_for(30s) != std::future_status::ready) return fail("no answer from " + name);
    return future.get();
  }

  /// One secret of each kind, sealed the way the program seals them.
  void seal_one_of_each() {
    {
      auto conn = db.state().db.lock();
      auto sealed = settings::seal_api_key(**conn, "sk-before-the-loss");
      ASSERT_TRUE(sealed.ok()) << sealed.error();
      ASSERT_TRUE((*conn)->execute("UPDATE model_providers SET name = 'Gateway', api_key = ?1", sealed.value()).ok());
    }
    json channel = {{"channelType", "salesmartly"},
                    {"name", "SaleSmartly"},
                    {"enabled", false},
                    {"configJson", R"({"accessToken":"at-1","webhookSecret":"wh-secret-1","projectId":"p"})"}};
    ASSERT_TRUE(call("save_channel", {{"input", channel}}).ok());
    json server = {{"name", "Files"},       {"enabled", true},      {"transport", "stdio"},
                   {"command", "node"},     {"argsJson", "[]"},     {"permissionLevel", "safe"},
                   {"envJson", R"({"API_TOKEN":"tok-1","REGION":"eu"})"}};
    auto created_server = call("create_mcp_server", {{"input", server}});
    ASSERT_TRUE(created_server.ok()) << created_server.error();
    json source = {{"name", "Wiki"},
                   {"description", ""},
                   {"sourceType", "http"},
                   {"enabled", true},
                   {"retrievalMode", "auto"},
                   {"configJson", R"({"url":"http://127.0.0.1:1/x","apiKey":"kk-1","headers":{"X-Api-Key":"hk-1"}})"},
                   {"timeoutMs", 5000},
                   {"topK", 3}};
    auto created_source = call("create_knowledge_source", {{"input", source}});
    ASSERT_TRUE(created_source.ok()) << created_source.error();
  }

  /// What a start prints and finds; the key file is removed first when asked.
  std::string start(bool without_the_key_file, std::vector<boot::LostSecret>* found = nullptr) {
    if (without_the_key_file) {
      EXPECT_TRUE(fs::remove(db.dir() / secrets::kKeyFileName));
      secrets::forget_loaded_stores_for_testing();
    }
    testing::internal::CaptureStderr();
    auto conn = db.state().db.lock();
    auto checked = boot::check_secret_key(**conn, db.dir());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(checked.ok()) << checked.error();
    if (found != nullptr && checked.ok()) *found = checked.value();
    return printed;
  }
  std::string restart_without_the_key_file() { return start(true); }

  /// The lost secrets as the page reads them from the printed check line,
  /// which the log masks the way it masks the stored row.
  static std::vector<std::string> named_in_check_line(const std::string& printed) {
    const std::string mark = "[KR::boot WARN] " + std::string(boot::kSecretCheckMark);
    size_t line = printed.find(mark);
    if (line == std::string::npos) return {};
    size_t list = printed.find('[', line + mark.size());
    size_t end = printed.find('\n', line);
    auto parsed = jsonx::parse(printed.substr(list, end - list));
    EXPECT_TRUE(parsed.ok()) << printed;
    std::vector<std::string> named;
    if (!parsed.ok()) return named;
    for (const auto& lost : parsed.value()) {
      named.push_back(lost["kind"].get<std::string>() + ":" + lost["name"].get<std::string>());
    }
    return named;
  }

  app::Dispatcher dispatcher{startup::build_command_table(), app};
};

TEST_F(LostKey, TheStartSaysItAndThePageNamesWhatToEnterAgain) {
  seal_one_of_each();
  // Names the log would mask if they stood in the clear.
  db.exec("UPDATE model_providers SET name = 'Gateway token: abc=1 Bearer xyz'");
  std::vector<boot::LostSecret> found;
  const std::string printed = start(true, &found);
  EXPECT_NE(printed.find("ERROR] the secret key file "), std::string::npos) << printed;
  EXPECT_NE(printed.find("saved records hold secrets sealed under it"), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(db.dir() / secrets::kKeyFileName));

  const std::vector<std::string> expected{"provider:Gateway token: abc=1 Bearer xyz", "channel:SaleSmartly",
                                          "mcpServer:Files", "knowledgeSource:Wiki"};
  EXPECT_EQ(named_in_check_line(printed), expected) << printed;
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[2].kind + ":" + found[2].name, expected[2]);

  // Lost values are shown empty, never as masks of their ciphertext.
  auto channels = call("list_channels");
  ASSERT_TRUE(channels.ok()) << channels.error();
  json config = json::parse((*channels)[0]["configJson"].get<std::string>());
  EXPECT_EQ(config["webhookSecret"], "");
  EXPECT_EQ(config["accessToken"], "");
  EXPECT_EQ(config["projectId"], "p");
  auto servers = call("list_mcp_servers");
  ASSERT_TRUE(servers.ok()) << servers.error();
  EXPECT_EQ(json::parse((*servers)[0]["envJson"].get<std::string>()), json::parse(R"({"API_TOKEN":"","REGION":"eu"})"));

  // Typing them again works and takes them off the list.
  json channel = {{"channelType", "salesmartly"},
                  {"name", "SaleSmartly"},
                  {"enabled", false},
                  {"configJson", R"({"accessToken":"at-2","webhookSecret":"wh-secret-2","projectId":"p"})"}};
  ASSERT_TRUE(call("save_channel", {{"input", channel}}).ok());
  json server = (*servers)[0];
  json form = {{"name", "Files"},       {"enabled", true},  {"transport", "stdio"},
               {"command", "node"},     {"argsJson", "[]"}, {"permissionLevel", "safe"},
               {"envJson", R"({"API_TOKEN":"tok-2","REGION":"eu"})"}};
  auto updated = call("update_mcp_server", {{"id", server["id"]}, {"input", form}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  // The next start says what is still lost; once nothing is, it says that.
  const std::string next = start(false);
  EXPECT_EQ(named_in_check_line(next),
            (std::vector<std::string>{"provider:Gateway token: abc=1 Bearer xyz", "knowledgeSource:Wiki"}));
  db.exec("DELETE FROM model_providers");
  db.exec("DELETE FROM knowledge_sources");
  EXPECT_NE(start(false).find("[KR::boot INFO] secret check: every saved secret opens"), std::string::npos);
}

TEST_F(LostKey, AChatWithAnUnopenableKeyIsAFailedRunNotAPlaceholderReply) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("should not be asked"), "[DONE]"}));
  seal_one_of_each();
  restart_without_the_key_file();

  auto sent = send("hello");

  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->kind, chat::OutcomeKind::Failed);
  ASSERT_TRUE(sent->error.has_value());
  EXPECT_NE(sent->error->find("cannot be opened"), std::string::npos) << *sent->error;
  EXPECT_EQ(sent->reply, *sent->error);
  EXPECT_EQ(sent->reply.find("I saved your message"), std::string::npos);
  EXPECT_TRUE(completions().empty());
  bool error_delta = false;
  for (const auto& d : deltas()) error_delta = error_delta || (d["error"].is_string() && d["error"] == *sent->error);
  EXPECT_TRUE(error_delta);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM agent_workflow_runs WHERE session_id = ?1 AND status = 'failed'", session),
            1);

  // An unconfigured key is still the placeholder: nothing was lost there.
  db.exec("UPDATE model_providers SET api_key = ''");
  request_id = "request_" + ids::new_uuid();
  auto unconfigured = send("again");
  ASSERT_TRUE(unconfigured.ok()) << unconfigured.error();
  EXPECT_NE(unconfigured->reply.find("I saved your message"), std::string::npos) << unconfigured->reply;
}

}  // namespace
}  // namespace engine_test
