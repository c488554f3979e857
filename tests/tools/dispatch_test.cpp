/*
 * Covers the entry point shared by the built-in skills and the small helpers they rely on. A skill
 * is found by its exact name in a fixed table, and the argument helpers then turn loosely typed
 * JSON into text, defaults or a flag. Form encoding and the search for an installed program are
 * tested on their own, the latter by starting real programs.
 */
#include "skills/builtins/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/sqlite.h"
#include "skills/builtins/args.h"
#include "skills/builtins/builtin_table.h"
#include "skills/builtins/find_program.h"
#include "skills/builtins/form_encode.h"

namespace {

using namespace skills::builtins;

// The arguments are always a valid calculator expression, so a failure can only come from the
// name.
Result<std::string> dispatch(const std::string& name, bool is_zh = false) {
  sqlite::Connection unused;
  skills::SkillRecord skill;
  skill.name = name;
  return dispatch_builtin(unused, "session_x", skill, json{{"expression", "1+1"}}, std::nullopt, "req", is_zh);
}

TEST(BuiltinDispatch, MatchesNamesExactly) {
  auto hit = dispatch("calculator");
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_EQ(hit.value(), "1+1 = 2");

  // Names are not trimmed, case-folded or completed from a prefix. The message repeats the name
  // exactly as given, even with a newline or when it is empty.
  for (std::string name : {"Calculator", " calculator", "calculator ", "calculator\n", "calc", ""}) {
    SCOPED_TRACE(name);
    auto miss = dispatch(name);
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error(), "Skill " + name + " does not have an available built-in executor yet.");
  }
  auto zh = dispatch("CALCULATOR", true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "技能 CALCULATOR 还没有可用的内置执行器");
}

TEST(BuiltinDispatch, TheTableHoldsTheFifteenBuiltInNames) {
  const std::set<std::string_view> expected = {
      "calculator",    "datetime",           "filesystem_read",    "filesystem_write", "shell_command",
      "browser_automation", "pptx_generate", "pptx_from_markdown", "slidev_generate",  "pptx_template_fill",
      "pptx_preview_export", "weather",      "knowledge_search",   "web_search",       "web_fetch"};
  // A multiset keeps repeated names. The set comparison below would hide a duplicate, which only
  // the size check reveals.
  std::multiset<std::string_view> names;
  for (const BuiltinEntry& entry : builtin_table()) names.insert(entry.name);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size()) << "a name is listed twice";
}

TEST(BuiltinArguments, RequiredTextTakesOnlyNonBlankStrings) {
  struct Case {
    json arguments;
    std::optional<std::string> value;  // none: the missing-argument text
  };
  // Trimming knows Unicode white space, so text made only of ideographic or no-break spaces or
  // line separators counts as missing. Values of other types are not converted, keys are
  // case-sensitive, and an array holding "path" and "a" is not read as a key with its value.
  const std::vector<Case> cases = {
      {json{{"path", "  notes/a.txt\t"}}, "notes/a.txt"},
      {json{{"path", "\u3000x\u3000"}}, "x"},
      {json{{"path", 5}}, std::nullopt},
      {json{{"path", true}}, std::nullopt},
      {json{{"path", nullptr}}, std::nullopt},
      {json{{"path", json::array({"a"})}}, std::nullopt},
      {json{{"path", "\u3000\u3000"}}, std::nullopt},
      {json{{"path", " \u00A0\u2028 "}}, std::nullopt},
      {json{{"Path", "a"}}, std::nullopt},
      {json::array({"path", "a"}), std::nullopt},
      {json("a"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto value = required_text(c.arguments, "path", false);
    if (c.value) {
      ASSERT_TRUE(value.ok()) << value.error();
      EXPECT_EQ(value.value(), *c.value);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error(), "Missing argument: path");
    }
  }
  auto zh = required_text(json::object(), "query", true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "缺少参数：query");
}

TEST(BuiltinArguments, OptionalTextAndOverwrite) {
  // The default stands in for a blank value or one of the wrong type, not just for a missing key.
  // A usable value comes back trimmed.
  EXPECT_EQ(optional_text(json{{"mode", " fast "}}, "mode", "slow"), "fast");
  EXPECT_EQ(optional_text(json{{"mode", " "}}, "mode", "slow"), "slow");
  EXPECT_EQ(optional_text(json{{"mode", 1}}, "mode", "slow"), "slow");
  // Unlike optional_text, this one returns the text with its blanks.
  EXPECT_EQ(text_arg(json{{"mode", " fast "}}, "mode"), " fast ");

  // Only the JSON value true allows overwriting; look-alikes such as "true" or 1 count as no.
  EXPECT_TRUE(overwrite_flag(json{{"overwrite", true}}));
  for (const json& arguments : {json{{"overwrite", "true"}}, json{{"overwrite", 1}}, json{{"overwrite", false}},
                                json::object(), json::array({true})}) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_FALSE(overwrite_flag(arguments));
  }
}

TEST(FormEncode, KeepsUnreservedBytesAndEscapesTheRest) {
  // A space becomes a plus, so a real plus has to be escaped as %2B to stay distinct. Other text
  // is escaped byte by byte, which gives three escapes for each of the two Chinese characters. The
  // explicit length of 2 keeps the zero byte, which would otherwise end the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Az09-._~", "Az09-._~"},
      {"new york", "new+york"},
      {"a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
      {"北京", "%E5%8C%97%E4%BA%AC"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [input, encoded] : cases) EXPECT_EQ(form_encode(input), encoded);
}

TEST(FindProgram, TakesTheFirstCandidateThatAnswersItsVersion) {
  // `false` starts but exits 1; GNU `true` answers --version with status 0.
  EXPECT_EQ(find_program({"veltrin-no-such-program", "false", "true"}), "true");
  // Being able to start is not enough: a program that fails the version call is passed over like a
  // missing one, and running out of candidates gives no value.
  EXPECT_EQ(find_program({"veltrin-no-such-program", "false"}), std::nullopt);
  EXPECT_EQ(find_program({}), std::nullopt);
}

}  // namespace
