// Prompt generation against the fake provider: the request as sent, the
// provider chosen for a selector, the reply's failures, the time-out, the
// lock left free while the endpoint works, and the command's async answer.
#include "models/agent_prompt.h"

#include <gtest/gtest.h>

#include <future>

#include "agents_fixture.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "models/context_provider.h"
#include "platform/http_client.h"
#include "settings/api_keys.h"
#include "startup/register_commands.h"

namespace {

using namespace std::chrono_literals;
using agent_prompt::AgentPromptInput;
using fakes::ScriptedResponse;

constexpr const char* kCompletions = "/v1/chat/completions";

// Two connections open the same veltrin.db: db_ from the base fixture writes the rows a case
// needs, and state_->db is the one handed to the code under test. A row written through db_ is
// therefore seen by the next generate() call without any copying between the two.
class PromptGeneration : public agents_test::AgentsDb {
 protected:
  void SetUp() override {
    // The base set-up must run first: it creates and seeds the file that the update below changes
    // and that the second connection opens further down.
    AgentsDb::SetUp();
    // Every request of these tests goes to the fake unless a case says not.
    ASSERT_TRUE(db_.execute("UPDATE model_providers SET base_url = ?1, api_key = 'default-key', model = 'default-model'",
                            fake_.base_url())
                    .ok());
    state_ = std::make_shared<AppState>();
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    state_->http_client = client.take_value();
    // This replaces the connection inside AppState with one on the test's own file. Without it
    // generate() would not see the providers and settings that the cases write through db_.
    auto own = db::open_database(dir_ / "veltrin.db");
    ASSERT_TRUE(own.ok()) << own.error();
    *state_->db.lock().value() = std::move(own).value();
  }

  // The ten-second default leaves room for a slow machine; the stalled case passes a short
  // time-out of its own.
  Result<json> generate(const AgentPromptInput& input, std::chrono::milliseconds timeout = 10s) {
    return agent_prompt::generate(*state_, input, timeout);
  }

  // The values go in by position: name, description, current prompt, default model, custom
  // instruction, mode. The third stays empty here, so the user text shows it as "(not provided)".
  // The default model is the selector that picks the provider.
  static AgentPromptInput input(std::string default_model = "", std::string mode = "generate") {
    return AgentPromptInput{"Helper", "Answers questions", "", std::move(default_model), "Be brief", std::move(mode)};
  }

  fakes::FakeProvider fake_;
  std::shared_ptr<AppState> state_;
};

TEST_F(PromptGeneration, SendsTheDocumentedRequestAndAnswersTheCleanedReply) {
  auto sealed = settings::seal_api_key(db_, "secret-key");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // Blanks and three slashes surround the address, yet the request must still arrive at the plain
  // completions path, so the address is cleaned before the path is joined to it. The blanks round
  // the model name are there for the opposite reason: they are expected in the body unchanged.
  const std::string provider = insert_provider("Writer", 5, "  " + fake_.base_url() + "///  ", *sealed, " m1 ");
  fake_.on("POST", kCompletions, ScriptedResponse::chat_completion("\n```\nYou write prompts.\n```\n"));

  // The selector is padded as well. It must be trimmed before the lookup, or the active provider
  // with "default-key" would answer and the authorization check below would fail.
  auto answer = generate(input(" " + provider + " ", "improve"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(jsonx::dump(*answer), R"({"systemPrompt":"You write prompts."})");

  auto sent = fake_.requests_to("POST", kCompletions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-key") << "the sealed key is opened for sending";
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  const std::string user =
      "Task: Improve the existing system prompt\n\nAgent name: Helper\nAgent description: Answers questions\n"
      "Current system prompt: (not provided)\nUser requirements: Be brief\n\nOnly output the final system prompt body.";
  // The body is compared as text, so the order of the keys counts along with their values:
  // max_tokens, messages, model, stream, temperature, and content before role in each message. The
  // two prompts are put through jsonx::dump so that their quotes and line breaks are escaped as in
  // the real body.
  const std::string expected = R"({"max_tokens":1800,"messages":[{"content":)" + jsonx::dump(json(agent_prompt::system_text(false))) +
                               R"(,"role":"system"},{"content":)" + jsonx::dump(json(user)) +
                               R"(,"role":"user"}],"model":" m1 ","stream":false,"temperature":0.35})";
  EXPECT_EQ(sent[0].body, expected);
}

TEST_F(PromptGeneration, UsesTheInterfaceLanguageForTextsAndMessages) {
  // The language is read from the database when a prompt is generated, so a setting stored after
  // SetUp still governs both the texts sent and the messages answered.
  set_ui_language("zh-CN");
  fake_.on("POST", kCompletions, ScriptedResponse::chat_completion("提示词"));
  auto answer = generate(input());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto body = fake_.requests_to("POST", kCompletions).at(0).json_body();
  EXPECT_EQ(body["messages"][0]["content"], agent_prompt::system_text(true));
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the
  // agent's fields that follow are left open.
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().rfind("任务：生成新的系统提示词\n", 0), 0u);

  // Two backquotes between blanks clean down to nothing. An empty result is a failure, not an
  // empty prompt, and its message follows the interface language.
  fake_.on("POST", kCompletions, ScriptedResponse::chat_completion(" `` "));
  auto empty = generate(input());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "模型返回了空提示词");
}

TEST_F(PromptGeneration, ASelectorNamesAProviderByIdThenByNewestNameElseTheActiveOne) {
  // Both rows are called "Shared" and differ in updated_at, 100 against 200, so a lookup by name
  // has to settle on the second.
  const std::string old_named = insert_provider("Shared", 100, "http://old.invalid/v1");
  const std::string new_named = insert_provider("Shared", 200, "http://new.invalid/v1");
  insert_provider(old_named, 50, "http://name-loses.invalid/v1");  // named like another provider's id
  auto active = settings::load_active_model_settings(db_);
  struct Case {
    std::string selector;
    std::string expected_base_url;
  };
  // The selector is trimmed, then tried as an id, then as a name, and the active provider is the
  // last resort. The value of old_named is both the first row's id and the third row's name; the
  // id wins, giving old.invalid and not name-loses.invalid. A blank selector and an unknown one
  // both end at the active provider.
  const Case cases[] = {
      {"", active.baseUrl},
      {"  ", active.baseUrl},
      {" " + new_named + " ", "http://new.invalid/v1"},
      {"Shared", "http://new.invalid/v1"},
      {old_named, "http://old.invalid/v1"},
      {"provider_deleted", active.baseUrl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workflow::context::resolve_model_provider(db_, c.selector).baseUrl, c.expected_base_url) << c.selector;
  }

  // The seeded provider's name follows the interface language like everywhere else.
  set_ui_language("zh-CN");
  // The database was seeded under an English locale, so the Chinese name can come from nothing but
  // the setting stored just above.
  EXPECT_EQ(workflow::context::resolve_model_provider(db_, "Default Provider").providerName, "默认供应商");
}

TEST_F(PromptGeneration, FailuresAnswerOneTextEach) {
  // Key and model are both blank in this row, and the expected message is the one about the key:
  // the key is checked before the model.
  const std::string blank_key = insert_provider("Blank key", 1, fake_.base_url(), "   ", "  ");
  const std::string blank_model = insert_provider("Blank model", 1, fake_.base_url(), "k", "\t");
  struct Case {
    std::string selector;
    // Without a reply the case expects to be refused before anything is sent; the request count at
    // the end of the loop depends on this too.
    std::optional<ScriptedResponse> reply;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  const std::string unauthorized = R"({"error":{"message":"bad key","type":"auth"}})";
  // A failed status is answered with its code, reason phrase and raw body. Code 599 has no known
  // phrase and its body is empty, so the text ends in a colon and a blank. Null content and an
  // empty list of choices count as an empty prompt, while a choice without a message is a decoding
  // error.
  const Case cases[] = {
      {blank_key, std::nullopt, "Please configure the model provider API key first."},
      {blank_model, std::nullopt, "Please configure a model name first."},
      {"", ScriptedResponse::text(401, unauthorized, "application/json"), "HTTP 401 Unauthorized: " + unauthorized},
      {"", ScriptedResponse::text(599, ""), "HTTP 599 <unknown status code>: "},
      {"", ScriptedResponse::json_answer(200, json::parse(R"({"choices":[{"message":{"content":null}}]})")),
       "The model returned an empty prompt."},
      {"", ScriptedResponse::json_answer(200, json::parse(R"({"choices":[]})")), "The model returned an empty prompt."},
      {"", ScriptedResponse::json_answer(200, json::parse(R"({"choices":[{"index":0}]})")),
       "error decoding response body: missing field `message`"},
      {"", ScriptedResponse::text(200, "not json"), "error decoding response body: ..."},
  };
  for (const Case& c : cases) {
    // The fake keeps the requests of earlier cases, so each case compares with the count it
    // started from.
    const size_t before = fake_.requests().size();
    if (c.reply) fake_.on("POST", kCompletions, *c.reply);
    auto answer = generate(input(c.selector));
    ASSERT_FALSE(answer.ok()) << c.error;
    // Dropping the three dots leaves the prefix to compare. The rest of that message is the JSON
    // parser's own wording, which the test does not pin.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(answer.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(fake_.requests().size(), before + (c.reply ? 1 : 0)) << "nothing is sent without a key and a model";
  }
}

TEST_F(PromptGeneration, AnEndpointThatIsGoneAnswersTheClientError) {
  std::string closed_base;
  {
    // The inner scope starts a fake to obtain a real local address and destroys it at once, so
    // nothing listens there when the request is made. The address is copied out first because it
    // must outlive the fake.
    fakes::FakeProvider gone;
    closed_base = gone.base_url();
  }
  ASSERT_TRUE(db_.execute("UPDATE model_providers SET base_url = ?1", closed_base).ok());
  auto answer = generate(input());
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
}

TEST_F(PromptGeneration, AStalledEndpointIsAnsweredAtTheTimeOutAndNeverHoldsTheLock) {
  fake_.on("POST", kCompletions, ScriptedResponse::stall());
  // generate() blocks its caller until the reply or the time-out, so it needs a thread of its own
  // while the test looks at the lock.
  auto pending = std::async(std::launch::async, [&] { return generate(input(), 1500ms); });
  // Once the fake has seen the request, generate() is past its database reads and waiting for the
  // endpoint. Trying the lock earlier could meet it during those reads and prove nothing about the
  // wait.
  ASSERT_TRUE(fake_.wait_for_requests(1));
  // The request is outstanding: the shared connection must be free for others.
  auto other = std::async(std::launch::async, [&] { return state_->db.lock().ok(); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the time-out must end the wait";
  auto answer = pending.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  // The stall is released after the answer has been checked, so the time-out, not a late reply, is
  // what ended the call.
  fake_.release_stalls();
}

TEST_F(PromptGeneration, TheCommandAnswersThroughTheDispatcherFromTheRuntime) {
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle handle(shell);
  // The handler gets no state as an argument; it reaches the shared AppState through the handle,
  // so this must come before the first invoke.
  ASSERT_TRUE(handle.manage(state_));
  app::Dispatcher dispatcher(startup::build_command_table(), handle);
  fake_.on("POST", kCompletions, ScriptedResponse::chat_completion("Dispatched prompt"));

  auto call = [&](const json& args) {
    // The promise is shared with the callback because the answer may arrive on another thread. The
    // callback's own reference keeps the promise alive until set_value has returned, even if this
    // lambda has already gone on.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher.invoke("generate_agent_system_prompt", args,
                                  [promise](Result<json> answer) { promise->set_value(std::move(answer)); }));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  auto answer = call(json{{"input", json{{"name", "N"}, {"description", ""}, {"currentSystemPrompt", ""},
                                         {"defaultModel", ""}, {"customInstruction", ""}, {"mode", "generate"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["systemPrompt"], "Dispatched prompt");

  // Five fields are absent and the error names description, the first of them in declared order.
  auto refused = call(json{{"input", json{{"name", "N"}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("missing field `description`"), std::string::npos) << refused.error();

  // The array form reaches the reader too: six strings in declared order.
  struct Case {
    const char* what;
    json input;
    const char* error;  // nullptr: a prompt is generated
  };
  // The first row has "improve" in sixth place and "Array agent" in first, so the checks on the
  // sent body show that positions map to the right fields. The other rows fail in the reader, on
  // length or on the type of one element.
  const Case cases[] = {
      {"six strings", json::array({"Array agent", "", "", "", "", "improve"}), nullptr},
      {"three strings", json::array({"N", "", ""}), "invalid length 3, expected struct AgentPromptInput with 6 elements"},
      {"seven strings", json::array({"N", "", "", "", "", "", ""}), "invalid length 7, expected fewer elements in array"},
      {"a number for the mode", json::array({"N", "", "", "", "", 1}), "invalid type for `mode`"},
  };
  for (const Case& c : cases) {
    auto result = call(json{{"input", c.input}});
    if (c.error != nullptr) {
      ASSERT_FALSE(result.ok()) << c.what;
      // The reader's message is searched for inside the error, so text that the command puts round
      // it does not matter.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    // The fake also recorded the object call made earlier, hence back() for the latest request.
    EXPECT_NE(fake_.requests_to("POST", kCompletions).back().body.find("Agent name: Array agent"), std::string::npos);
    EXPECT_NE(fake_.requests_to("POST", kCompletions).back().body.find("Improve the existing"), std::string::npos);
  }
}

}  // namespace
