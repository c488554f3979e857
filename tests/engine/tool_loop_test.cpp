// The tool-calling loop driven through a sent message: decisions scripted on
// the fake provider, calls run by the real tool execution (the calculator
// built-in), and every way the loop can end.
#include <gtest/gtest.h>

#include "app/generation_registry.h"
#include "engine_fixture.h"
#include "skills/execution.h"

namespace engine_test {
namespace {

class ToolLoop : public EngineDb {
 protected:
  void SetUp() override {
    EngineDb::SetUp();
    db.exec("INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
            "created_at, updated_at) VALUES ('skill_calculator', 'calculator', 'Evaluates arithmetic', 1, ?1, "
            "'builtin', 'safe', 1, 1)",
            std::string(R"({"type":"object","properties":{"expression":{"type":"string"}}})"));
  }

  /// The messages of the n-th decision or stream request.
  json sent_messages(size_t n) {
    auto sent = completions();
    EXPECT_GT(sent.size(), n);
    return sent.size() > n ? sent[n].json_body()["messages"] : json::array();
  }

  static bool has_message(const json& messages, const std::string& role, const std::string& content_part) {
    for (const auto& m : messages) {
      if (m["role"] == role && m["content"].is_string() &&
          m["content"].get<std::string>().find(content_part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(ToolLoop, CallRunsThroughToolExecutionAndTheAnswerIsStreamedFromItsResult) {
  fake.queue("POST", kCompletions, tool_call_decision("call_1", "calculator", R"({"expression":"12+30"})"));
  fake.queue("POST", kCompletions, text_decision(""));
  fake.queue("POST", kCompletions, ScriptedResponse::sse({piece("It is 42."), "[DONE]"}));

  auto run = send("计算 12+30");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "It is 42.");
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);

  auto sent = completions();
  ASSERT_EQ(sent.size(), 3u);
  json first = sent[0].json_body();
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["tool_choice"], "auto");
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "calculator");
  EXPECT_TRUE(first["tools"][0]["function"]["description"].get<std::string>().starts_with(
      "Evaluates arithmetic. This function only executes when called through a real tool_call"));
  EXPECT_TRUE(has_message(first["messages"], "system", "Tool-calling rules:"));
  EXPECT_FALSE(has_message(first["messages"], "system", "本地技能路由提示：")) << "no hint names the calculator";

  json second = sent[1].json_body()["messages"];
  const json& assistant = second[second.size() - 2];
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_1");
  EXPECT_FALSE(assistant.contains("reasoning_content"));
  EXPECT_EQ(second.back(), (json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "12+30 = 42"}}));
  EXPECT_TRUE(has_message(sent[2].json_body()["messages"], "system", "The tools have finished running."));
  EXPECT_EQ(sent[2].json_body()["stream"], true);

  const std::string reply_id = run->reply_message.id;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE message_id = ?1 AND skill_name = 'calculator' AND "
                     "status = 'success'",
                     reply_id),
            1);
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"preparing:done", "prepare_context:done",
                                                      "route_capabilities:done", "model_request:done",
                                                      "tool_decision:done", "tool_calling:done", "tool_done:done",
                                                      "tool_decision:done", "responding:done"}));
  EXPECT_EQ(db.text("SELECT label || '|' || detail FROM message_run_steps WHERE request_id = ?1 AND "
                    "phase = 'tool_calling'",
                    request_id),
            "Calling skill: calculator|Calculate 12+30");
  EXPECT_EQ(db.text("SELECT detail FROM message_run_steps WHERE request_id = ?1 AND phase = 'route_capabilities'",
                    request_id),
            R"({"enabledCallableSkills":1,"mode":"tool_augmented_answer","routedSkills":["calculator"]})");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage WHERE request_id = ?1 AND estimated = 1", request_id), 1);
}

TEST_F(ToolLoop, MarkupInTheDecisionTextRunsAsCallsAndTheModelsOwnReplyEndsTheTurn) {
  fake.queue("POST", kCompletions,
             text_decision("<｜｜DSML｜｜invoke name=\"calculator\"><｜｜DSML｜｜parameter name=\"expression\">"
                           "2*3</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>"));
  fake.queue("POST", kCompletions,
             decision({{"role", "assistant"}, {"content", "Six."}, {"reasoning_content", "done thinking"}}));

  auto run = send("计算 2*3");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "Six.");
  json second = sent_messages(1);
  const json& assistant = second[second.size() - 2];
  EXPECT_TRUE(assistant["tool_calls"][0]["id"].get<std::string>().starts_with("tool_"));
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], R"({"expression":"2*3"})");
  EXPECT_EQ(second.back()["content"], "2*3 = 6");
  EXPECT_EQ(completions().size(), 2u) << "a non-blank decision text is the answer; nothing is streamed";
  auto outline = delta_outline();
  EXPECT_EQ(std::vector<std::string>(outline.end() - 4, outline.end()),
            (std::vector<std::string>{"[responding]", "Six.", "<done>", "[done]"}));
}

json calculator_call(const std::string& id, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", "calculator"}, {"arguments", arguments}}}};
}

// A listing that worked must reach the user beside a read that did not: a
// failure still ends the calling (the round's later calls are not run, each
// answered as skipped), and the answer is written from every result of the
// turn, the error text included.
TEST_F(ToolLoop, AFailedCallDoesNotHideWhatTheTurnsOtherCallsReturned) {
  fake.queue("POST", kCompletions, tool_call_decision("earlier", "calculator", R"({"expression":"2+3"})"));
  json calls = json::array({calculator_call("a", "{}"), calculator_call("b", R"({"expression":"1+1"})")});
  fake.queue("POST", kCompletions, decision({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  fake.queue("POST", kCompletions, ScriptedResponse::sse({piece("5; the second sum had no expression."), "[DONE]"}));

  auto run = send("计算一下");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "5; the second sum had no expression.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE status = 'success'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE status = 'error'"), 1);
  auto sent = completions();
  ASSERT_EQ(sent.size(), 3u) << "no round is spent retrying the failure";
  EXPECT_EQ(sent[2].json_body()["stream"], true);
  const json answered = sent[2].json_body()["messages"];
  EXPECT_TRUE(has_message(answered, "tool", "2+3 = 5"));
  EXPECT_TRUE(has_message(answered, "tool", "calculator requires an expression argument."));
  EXPECT_TRUE(has_message(answered, "tool", "Not run: an earlier tool call of this round failed."));
  EXPECT_FALSE(has_message(answered, "tool", "1+1 = 2"));
  EXPECT_TRUE(has_message(answered, "system", "A tool call above failed"));
  EXPECT_TRUE(has_message(answered, "system", "The tools have finished running."));
  EXPECT_EQ(db.text("SELECT label || '|' || detail FROM message_run_steps WHERE request_id = ?1 AND phase = 'error'",
                    request_id),
            "calculator failed|calculator requires an expression argument.");
}

TEST_F(ToolLoop, AFailureWithNothingElseReturnedIsTheAnswerAndSkipsTheRoundsOtherCalls) {
  json calls = json::array({calculator_call("a", "{}"), calculator_call("b", R"({"expression":"1+1"})")});
  fake.queue("POST", kCompletions, decision({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));

  auto run = send("计算一下");

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string reply = "calculator failed: calculator requires an expression argument.";
  EXPECT_EQ(run->reply, reply);
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations"), 1);
  EXPECT_EQ(completions().size(), 1u);
  auto events = deltas();
  EXPECT_EQ(events[events.size() - 3]["error"], reply);
}

TEST_F(ToolLoop, UnofferedToolsAnswerAsMissingUntilTheRoundLimit) {
  for (int n = 0; n < 6; ++n) {
    fake.queue("POST", kCompletions, tool_call_decision("call_" + std::to_string(n), "weather", "{}"));
  }

  auto run = send("计算 5+5");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply,
            "The tool call round limit has been reached. I stopped calling tools; please ask again with a narrower "
            "request or based on the results already gathered.");
  EXPECT_EQ(completions().size(), 6u);
  EXPECT_EQ(sent_messages(5).back(),
            (json{{"role", "tool"}, {"tool_call_id", "call_4"}, {"content", "weather is not enabled or does not exist."}}));
  EXPECT_EQ(db.text("SELECT label FROM message_run_steps WHERE request_id = ?1 AND phase = 'tool_decision' "
                    "ORDER BY sequence DESC LIMIT 1",
                    request_id),
            "Continuing with tool results");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND phase = 'tool_decision'",
                     request_id),
            6);
}

/// One decision asking for `count` calculator calls with ids "<prefix><n>".
ScriptedResponse many_calls(size_t count, const std::string& prefix) {
  json calls = json::array();
  for (size_t n = 0; n < count; ++n) {
    calls.push_back({{"id", prefix + std::to_string(n)},
                     {"type", "function"},
                     {"function", {{"name", "calculator"}, {"arguments", R"({"expression":"1+)" + std::to_string(n) + R"("})"}}}});
  }
  return decision({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
}

const std::string kOverLimit =
    "Not run: one answer may call at most 16 tools, and one turn at most 64. Call it again in a later step if it is "
    "still needed.";

TEST_F(ToolLoop, OneAnswerRunsAtMostSixteenCallsAndTheRestAreRefused) {
  fake.queue("POST", kCompletions, many_calls(20, "c"));
  fake.queue("POST", kCompletions, text_decision("Done."));

  auto run = send("计算 1+1");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE status = 'success'"), 16);
  json answered = sent_messages(1);
  std::vector<json> tool_messages;
  for (const auto& m : answered) {
    if (m["role"] == "tool") tool_messages.push_back(m);
  }
  ASSERT_EQ(tool_messages.size(), 20u) << "every call gets an answer";
  for (size_t n = 0; n < 20; ++n) {
    EXPECT_EQ(tool_messages[n]["tool_call_id"], "c" + std::to_string(n));
    const std::string ran = "1+" + std::to_string(n) + " = " + std::to_string(n + 1);
    EXPECT_EQ(tool_messages[n]["content"], n < 16 ? ran : kOverLimit);
  }
  EXPECT_EQ(db.text("SELECT label || '|' || detail FROM message_run_steps WHERE request_id = ?1 AND phase = 'error'",
                    request_id),
            "4 tool calls over the limit were not run|" + kOverLimit);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND phase = 'tool_calling'",
                     request_id),
            16);
}

TEST_F(ToolLoop, OneTurnRunsAtMostSixtyFourCalls) {
  for (int round = 0; round < 5; ++round) fake.queue("POST", kCompletions, many_calls(16, "r" + std::to_string(round) + "_"));
  fake.queue("POST", kCompletions, text_decision("Done."));

  auto run = send("计算 1+1");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations"), 64);
  json after_fifth = sent_messages(5);
  EXPECT_EQ(after_fifth.back(), (json{{"role", "tool"}, {"tool_call_id", "r4_15"}, {"content", kOverLimit}}));
  EXPECT_EQ(run->reply, "Done.");
}

TEST_F(ToolLoop, PendingTextGetsOneForcedRetryThenARefusal) {
  fake.queue("POST", kCompletions, text_decision("请稍候，我正在查询"));
  fake.queue("POST", kCompletions, text_decision("The result is 10."));

  auto accepted = send("计算 5+5");

  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->reply, "The result is 10.");
  json retried = sent_messages(1);
  EXPECT_EQ(retried[retried.size() - 2], (json{{"role", "assistant"}, {"content", "请稍候，我正在查询"}}));
  EXPECT_TRUE(has_message(retried, "system", "The previous assistant reply only said it was waiting"));

  request_id = "request_" + ids::new_uuid();
  fake.queue("POST", kCompletions, text_decision("Please wait, calling calculator now"));
  fake.queue("POST", kCompletions, text_decision("Still calling calculator"));
  auto refused = send("计算 6+6");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_TRUE(refused->reply.starts_with("The model twice returned transitional text")) << refused->reply;
  EXPECT_EQ(stored_steps().back(), "error:error");
}

TEST_F(ToolLoop, CancellationDuringACallStopsBeforeTheNextDecision) {
  fake.queue("POST", kCompletions, tool_call_decision("call_1", "calculator", R"({"expression":"1+2"})"));
  options.execute_tool = [this](const sqlite::Connection& connection, const std::string& session_id,
                                const skills::SkillRecord& skill, const std::string& arguments,
                                const std::optional<std::string>& workspace, const std::string& request) {
    EXPECT_TRUE(chat::cancel_generation(request_id).ok());  // the user presses stop while the tool runs
    return skills::execution::execute_skill(connection, session_id, skill, arguments, workspace, request);
  };

  auto run = send("计算 1+2");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "Generation cancelled.");
  EXPECT_EQ(run->kind, chat::OutcomeKind::Cancelled);
  EXPECT_EQ(completions().size(), 1u);
  EXPECT_EQ(db.text("SELECT status FROM agent_workflow_runs WHERE request_id = ?1", request_id), "cancelled");
  EXPECT_EQ(db.text("SELECT status || '|' || skill_name FROM message_run_steps WHERE request_id = ?1 AND "
                    "phase = 'tool_cancelled'",
                    request_id),
            "cancelled|calculator");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE message_id IS NOT NULL"), 1);
}

TEST_F(ToolLoop, DecisionFailuresBecomeTheModelFailureReply) {
  struct Case {
    ScriptedResponse response;
    std::string error_part;
  };
  const Case cases[] = {
      {ScriptedResponse::text(401, "bad key"), "Error: HTTP 401 Unauthorized: bad key"},
      {ScriptedResponse::json_answer(200, {{"choices", json::array()}}), "Error: The model did not return choices."},
      {ScriptedResponse::text(200, "not json"), "Error: "},
  };
  for (const auto& c : cases) {
    request_id = "request_" + ids::new_uuid();
    fake.queue("POST", kCompletions, c.response);
    auto run = send("计算 7+7");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
    EXPECT_TRUE(run->reply.starts_with("Model call failed")) << run->reply;
    EXPECT_NE(run->reply.find(c.error_part), std::string::npos) << run->reply;
  }
}

}  // namespace
}  // namespace engine_test
