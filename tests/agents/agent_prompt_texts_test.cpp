// The texts of prompt generation that need no endpoint: the input reader,
// the user text, the reply reader and the cleaning of the reply.
#include "models/agent_prompt.h"

#include <gtest/gtest.h>

namespace {

using agent_prompt::AgentPromptInput;

TEST(AgentPromptInputReader, ReadsAnObjectOrAnArrayOfSixStrings) {
  // The object form uses camelCase keys, which land in snake_case members, and an unknown key such
  // as "extra" is passed over without an error.
  auto from_object = agent_prompt::read_agent_prompt_input(json::parse(
      R"({"name":"N","description":"D","currentSystemPrompt":"C","defaultModel":"M","customInstruction":"I","mode":"improve","extra":1})"));
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  EXPECT_EQ(from_object->current_system_prompt, "C");
  EXPECT_EQ(from_object->custom_instruction, "I");
  // In the array form the position alone decides: the fourth string is the default model and the
  // sixth the mode.
  auto from_array = agent_prompt::read_agent_prompt_input(json::parse(R"(["N","D","C","M","I","improve"])"));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(from_array->default_model, "M");
  EXPECT_EQ(from_array->mode, "improve");
}

TEST(AgentPromptInputReader, NamesWhatIsWrong) {
  struct Case {
    const char* input;
    const char* error;
  };
  // An array must have exactly six elements, and too few and too many are worded differently. Null
  // does not stand for a missing string: it is a type error that names the field. A value that is
  // neither object nor array is refused as a whole.
  const Case cases[] = {
      {R"({"name":"N","description":"D","currentSystemPrompt":"C","defaultModel":"M","customInstruction":"I"})",
       "missing field `mode`"},
      {R"({"name":1,"description":"D","currentSystemPrompt":"C","defaultModel":"M","customInstruction":"I","mode":"x"})",
       "invalid type for `name`: integer `1`, expected a string"},
      {R"(["N","D","C"])", "invalid length 3, expected struct AgentPromptInput with 6 elements"},
      {R"(["N","D","C","M","I","x","y"])", "invalid length 7, expected fewer elements in array"},
      {R"(["N","D","C","M","I",null])", "invalid type for `mode`: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct AgentPromptInput"},
  };
  for (const Case& c : cases) {
    auto read = agent_prompt::read_agent_prompt_input(json::parse(c.input));
    ASSERT_FALSE(read.ok()) << c.input;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(AgentPromptUserText, ChoosesTheTaskByExactModeAndMarksBlankFields) {
  // Each field is trimmed, and what is left empty gets the marker for "not provided". The
  // instruction is an ideographic space and a line break, so trimming has to know Unicode white
  // space and not just ASCII. The default model picks a provider and has no line in the text.
  AgentPromptInput input{" Helper ", "", "Old prompt", "ignored-model", "\u3000\n", "improve"};
  EXPECT_EQ(agent_prompt::build_user_prompt(input, false),
            "Task: Improve the existing system prompt\n"
            "\n"
            "Agent name: Helper\n"
            "Agent description: (not provided)\n"
            "Current system prompt: Old prompt\n"
            "User requirements: (not provided)\n"
            "\n"
            "Only output the final system prompt body.");
  EXPECT_EQ(agent_prompt::build_user_prompt(input, true),
            "任务：优化已有系统提示词\n"
            "\n"
            "智能体名称：Helper\n"
            "智能体简介：（未填写）\n"
            "当前系统提示词：Old prompt\n"
            "用户补充要求：（未填写）\n"
            "\n"
            "请只输出最终 system prompt 正文。");
  // Anything but the exact word "improve" asks for a new prompt: a capital letter or a leading
  // blank is enough to miss it, and no error is raised. The first 34 characters are the whole
  // English task line.
  for (const char* mode : {"Improve", " improve", "generate", ""}) {
    input.mode = mode;
    EXPECT_EQ(agent_prompt::build_user_prompt(input, false).substr(0, 34), "Task: Generate a new system prompt") << mode;
  }
}

TEST(AgentPromptSystemText, IsOneLineOfTheDocumentedLength) {
  // size() counts bytes, not characters, and a Chinese character takes three in UTF-8. Changing
  // either text means changing its number here.
  EXPECT_EQ(agent_prompt::system_text(true).size(), 606u);
  EXPECT_EQ(agent_prompt::system_text(false).size(), 656u);
  EXPECT_EQ(agent_prompt::system_text(false).find('\n'), std::string_view::npos);
}

TEST(AgentPromptReply, CleaningRemovesOuterWhiteSpaceAndBackquotesOnly) {
  struct Case {
    const char* reply;
    const char* cleaned;
  };
  // Cleaning is one pass of three steps: outer white space, then outer backquotes, then white
  // space again. "` ` `" loses its outer backquotes, then the blanks, and keeps the middle one;
  // repeating the steps would leave nothing. Backquotes inside the text survive, and so does a
  // language word after an opening fence, because it is ordinary text by then.
  const Case cases[] = {
      {"```\nYou are helpful.\n```", "You are helpful."},
      {"```markdown\nYou are helpful.\n```", "markdown\nYou are helpful."},
      {"  \n`Use `code` inline`\n ", "Use `code` inline"},
      {"` ` `", "`"},
      {" ``` \n ``` ", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_prompt::clean_reply(c.reply), c.cleaned) << c.reply;
}

TEST(AgentPromptReply, ReadsTheFirstChoiceAndRejectsMalformedAnswers) {
  struct Case {
    const char* body;
    bool ok;
    const char* content_or_error_start;
  };
  // Missing or null content reads as an empty string and is no error here; generate() turns it
  // into the empty-prompt message later. Structures may also come as arrays: in the nested row the
  // four levels are the body, its choices, the first choice and that choice's message. Text after
  // the closing brace makes the whole body malformed.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}],"id":"x"})", true, "A"},
      {R"({"choices":[{"message":{"content":null}}]})", true, ""},
      {R"({"choices":[{"message":{}}]})", true, ""},
      {R"({"choices":[]})", true, ""},
      {R"([[[["from arrays"]]]])", true, "from arrays"},
      {R"({"choices":[{"index":0}]})", false, "error decoding response body: missing field `message`"},
      {R"({"object":"chat.completion"})", false, "error decoding response body: missing field `choices`"},
      {R"({"choices":{}})", false, "error decoding response body: invalid type for `choices`: an object"},
      {R"({"choices":[]} trailing)", false, "error decoding response body: "},
      {"", false, "error decoding response body: "},
  };
  for (const Case& c : cases) {
    auto content = agent_prompt::read_reply_content(c.body);
    // This has to be an ASSERT: the branches below read the content or the error, and each exists
    // in one of the two outcomes.
    ASSERT_EQ(content.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*content, c.content_or_error_start);
    } else {
      // The expected error is a prefix, since for bodies that do not parse the rest comes from the
      // JSON parser.
      EXPECT_EQ(content.error().rfind(c.content_or_error_start, 0), 0u) << content.error();
    }
  }
}

}  // namespace
