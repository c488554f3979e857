// Decision replies as the model sends them, tool calls written as DSML
// mark-up, and the recognition of mark-up in any reply.
#include <gtest/gtest.h>

#include "chat/dsml.h"
#include "chat/tool_decision.h"

namespace {

using chat::tools::call::decode_tool_decision;

TEST(ToolDecisionDecoding, FirstChoiceWithItsCallsAndReasoning) {
  auto decision = decode_tool_decision(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":null,"reasoning_content":"",)"
      R"("tool_calls":[{"id":"call_1","type":"function","index":0,"function":{"name":"calculator",)"
      R"("arguments":"{\"expression\":\"1+2\"}"}}]}},{"message":{"content":"ignored"}}]})",
      false);
  ASSERT_TRUE(decision.ok()) << decision.error();
  EXPECT_EQ(decision->content, "");
  EXPECT_EQ(decision->reasoning_content, std::optional<std::string>(""));
  ASSERT_EQ(decision->tool_calls.size(), 1u);
  EXPECT_EQ(decision->tool_calls[0], (chat::tools::call::ToolCall{"call_1", "calculator", R"({"expression":"1+2"})"}));
}

TEST(ToolDecisionDecoding, AcceptsMissingOptionalsAndRefusesMalformedReplies) {
  struct Case {
    const char* body;
    bool ok;
    const char* error_part;  // for failures
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{}}]})", true, ""},
      {R"({"choices":[{"message":{"content":"hi","tool_calls":null}}]})", true, ""},
      {R"({"choices":[]})", false, "The model did not return choices."},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a","arguments":"{}"}}]}}]})", false, "`id`"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"a","arguments":{}}}]}}]})", false,
       "`arguments`"},
      {R"({"choices":[{"message":{"content":5}}]})", false, "`content`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false, "content"},
      {R"({"choices":[{"message":{}}]} trailing)", false, ""},
      {R"({"choices":[{"message":{}},{"nomessage":1}]})", false, "`message`"},
      {R"([])", false, "struct ToolDecisionResponse"},
  };
  for (const auto& c : cases) {
    auto decision = decode_tool_decision(c.body, false);
    EXPECT_EQ(decision.ok(), c.ok) << c.body;
    if (!decision.ok()) {
      EXPECT_NE(decision.error().find(c.error_part), std::string::npos) << decision.error();
    }
  }
  auto zh = decode_tool_decision(R"({"choices":[]})", true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "模型没有返回 choices");
}

TEST(DsmlInvokes, WellFormedCallsInOrderWithTypedParameters) {
  const std::string content =
      "Sure.<｜｜DSML｜｜invoke name=\"calculator\">"
      "<｜｜DSML｜｜parameter name=\"expression\">\n  1+2  \n</｜｜DSML｜｜parameter>"
      "<｜｜DSML｜｜parameter name=\"precision\"> 3 </｜｜DSML｜｜parameter>"
      "<｜｜DSML｜｜parameter name=\"precision\">4</｜｜DSML｜｜parameter>"
      "<｜｜DSML｜｜parameter name=\"options\">{\"b\":1,\"a\":[true]}</｜｜DSML｜｜parameter>"
      "</｜｜DSML｜｜invoke>"
      "<｜｜DSML｜｜invoke>no name</｜｜DSML｜｜invoke>"
      "<｜｜DSML｜｜invoke name=\"datetime\"></｜｜DSML｜｜invoke>";
  auto calls = chat::dsml::parse_invokes(content);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "calculator");
  EXPECT_EQ(calls[0].arguments, R"({"expression":"1+2","options":{"a":[true],"b":1},"precision":4})");
  EXPECT_EQ(calls[1].name, "datetime");
  EXPECT_EQ(calls[1].arguments, "{}");
  EXPECT_TRUE(calls[0].id.starts_with("tool_"));
  EXPECT_EQ(calls[0].id.size(), 5u + 36u);
  EXPECT_NE(calls[0].id, calls[1].id);
}

TEST(DsmlInvokes, AnUnclosedInvokeEndsTheScanAndOtherFormsAreNotParsed) {
  EXPECT_EQ(chat::dsml::parse_invokes("<｜｜DSML｜｜invoke name=\"a\"></｜｜DSML｜｜invoke>"
                                      "<｜｜DSML｜｜invoke name=\"b\">never closed")
                .size(),
            1u);
  EXPECT_TRUE(chat::dsml::parse_invokes("<｜｜dsml｜｜invoke name=\"a\"></｜｜dsml｜｜invoke>").empty());
  EXPECT_TRUE(chat::dsml::parse_invokes("<||DSML||invoke name=\"a\"></||DSML||invoke>").empty());
  EXPECT_EQ(chat::dsml::extract_name_attribute("<x name=\" spaced \">"), std::optional<std::string>(" spaced "));
  EXPECT_FALSE(chat::dsml::extract_name_attribute("<x name=\"open>").has_value());
}

TEST(ToolMarkup, RecognisedInAnyCaseAndAcrossWhiteSpace) {
  struct Case {
    const char* text;
    bool markup;
  };
  const Case cases[] = {
      {"Here you go: TOOL_CALLS", true},
      {"<Tool_Call>{}</tool_call>", true},
      {"<function=weather>", true},
      {"<｜｜dsml｜｜invoke name=\"x\">", true},
      {"DSML is a mark-up some models write", false},
      {"<| |DSML||\n invoke", true},
      {"Invoke Name=\"x\"", true},
      {"The weather is fine; no function here.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::dsml::contains_tool_markup(c.text), c.markup) << c.text;
}

}  // namespace
