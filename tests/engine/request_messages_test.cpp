// The system prompt and history window every model request starts from.
#include <gtest/gtest.h>

#include "chat/request_messages.h"

namespace {

using chat::generation::request::build_request_messages;
using chat::generation::request::instruction_skills_block;
using workflow::context::WorkflowContext;

constexpr const char* kNoCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

history::ChatMessage message(const std::string& role, const std::string& content) {
  history::ChatMessage m;
  m.role = role;
  m.content = content;
  return m;
}

WorkflowContext bare_context() {
  WorkflowContext context;
  context.agent.system_prompt = "  \n ";
  context.agent.capabilities_json = kNoCaps;
  context.recent_messages = {message("user", " hi ")};
  return context;
}

skills::SkillRecord instruction(const std::string& name, std::optional<std::string> content) {
  skills::SkillRecord skill;
  skill.name = name;
  skill.description = " desc ";
  skill.handlerType = "instruction";
  skill.instructionContent = std::move(content);
  return skill;
}

TEST(RequestMessages, BlankAgentGivesOutputStyleOnlyThenTheHistoryUntouched) {
  json messages = build_request_messages(bare_context(), {}, false);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  std::string system = messages[0]["content"];
  EXPECT_TRUE(system.starts_with("\n\nOutput style requirements: use natural, clear English by default.")) << system;
  EXPECT_TRUE(system.ends_with("answer normally or say what capability is missing."));
  EXPECT_NE(system.find("$\\rightarrow$"), std::string::npos);
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", " hi "}}));
}

TEST(RequestMessages, SectionsInOrderWithTheirHeadings) {
  WorkflowContext context = bare_context();
  context.agent.system_prompt = "  You are Ada.  ";
  context.agent.capabilities_json = R"({"deepThinking":true})";
  context.memory = "- likes tea";
  context.summary = "   ";  // blank: no section
  knowledge::KnowledgeItem local{"c1", "Guide", "Body one", "guide.md", "local", std::nullopt, std::nullopt, "", 1, 1};
  knowledge::KnowledgeItem remote{"r1", "Wiki", "Body two", "", "wiki-service", 0.9, std::string("  "), "", 1, 1};
  knowledge::KnowledgeItem linked{"r2", "Page", "Body three", "src", "svc", std::nullopt,
                                  std::string("https://x.test/p"), "", 1, 1};
  context.knowledge_refs = {local, remote, linked};
  json messages = build_request_messages(context, {instruction("tone", "  Be kind.  ")}, false);

  const std::string system = messages[0]["content"];
  const std::string expected_tail =
      "\n\nLong-term memory:\n- likes tea"
      "\n\nRelevant knowledge bases:\n### Guide\nBody one\nSource: guide.md"
      "\n\n### Wiki\nBody two\nProvider: wiki-service"
      "\n\n### Page\nBody three\nSource: src\nURL: https://x.test/p\nProvider: svc"
      "\n\nEnabled instruction skills:\n### tone\nDescription:  desc \n\nBe kind.";
  EXPECT_TRUE(system.starts_with("You are Ada.\n\nCapability setting: deep thinking is enabled.")) << system;
  EXPECT_TRUE(system.ends_with(expected_tail)) << system;
}

TEST(RequestMessages, ChineseTextsAndHeadings) {
  WorkflowContext context = bare_context();
  context.summary = "之前聊了天气";
  json messages = build_request_messages(context, {}, true);
  const std::string system = messages[0]["content"];
  EXPECT_NE(system.find("输出格式要求：默认使用自然、清晰的中文表达。"), std::string::npos);
  EXPECT_TRUE(system.ends_with("\n\n当前会话压缩摘要（覆盖较早对话，继续对话时必须参考）：\n之前聊了天气")) << system;
}

TEST(RequestMessages, HistoryWindowDropsSystemMessagesWithoutReachingFurtherBack) {
  WorkflowContext context = bare_context();
  context.recent_messages.clear();
  for (int n = 1; n <= 30; ++n) {
    std::string role = (n == 10 || n == 20) ? "system" : (n % 2 == 1 ? "user" : "assistant");
    context.recent_messages.push_back(message(role, std::to_string(n)));
  }
  json messages = build_request_messages(context, {}, false);
  ASSERT_EQ(messages.size(), 1u + 22u);
  EXPECT_EQ(messages[1]["content"], "7");
  EXPECT_EQ(messages.back()["content"], "30");
  for (size_t n = 1; n < messages.size(); ++n) EXPECT_NE(messages[n]["role"], "system");
}

TEST(InstructionSkills, ContentTrimmedAndCutToItsLimitBlankOnesSkipped) {
  std::string body(5000, 'a');
  std::string block = instruction_skills_block({instruction("empty", "   "), instruction("long", "  " + body + "b  ")},
                                               true);
  EXPECT_TRUE(block.starts_with("### long\n描述： desc \n\n")) << block.substr(0, 40);
  EXPECT_EQ(block.size(), std::string("### long\n描述： desc \n\n").size() + 4000);
  EXPECT_TRUE(instruction_skills_block({instruction("none", std::nullopt)}, false).empty());
}

}  // namespace
