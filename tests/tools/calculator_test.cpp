/*
 * Sends expressions through the built-in dispatcher and compares the complete reply or error text,
 * so parsing, number formatting and wording are checked together. The helpers stack: calc wraps an
 * expression in an arguments object, calculator builds the skill record and dispatches it, and
 * error_text supplies the expected wording for a catalogue key. Tables cover ordinary answers and
 * refusals, and further tests cover malformed arguments, very deep input and values too large for
 * an integer. Nothing is shared between cases, so their order does not matter.
 */
#include "skills/builtins/calculator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"

namespace {

// Runs the calculator the way the tool executor does.
Result<std::string> calculator(const json& arguments, bool is_zh = false) {
  // The dispatcher's signature asks for a connection; it is never opened here. Of the skill record
  // only the name is set, because the name selects the executor.
  sqlite::Connection unused;
  skills::SkillRecord skill;
  skill.name = "calculator";
  return skills::builtins::dispatch_builtin(unused, "session_x", skill, arguments, std::nullopt, "req", is_zh);
}

Result<std::string> calc(const std::string& expression) { return calculator(json{{"expression", expression}}); }

// The false matches the default is_zh of calc, so both sides of a comparison are in the same
// language.
std::string error_text(std::string_view key) { return std::string(i18n::lookup(false, key)); }

TEST(Calculator, AnswersTheExpressionAndItsValue) {
  struct Case {
    std::string expression;
    std::string answer;
  };
  // The reply repeats the expression with its outer blanks removed and its inner ones kept. Values
  // carry at most ten decimals without trailing zeros, so 2/3 ends in 7 and 0.1+0.2 prints 0.3.
  // Equal operators group from the left: 8/2/2 is 2, not 8, and 2-3-4 is -5, not 3.
  const std::vector<Case> cases = {
      {"1 + 2*3", "1 + 2*3 = 7"},
      {"  10/4 ", "10/4 = 2.5"},
      {"6/3", "6/3 = 2"},
      {"1/3", "1/3 = 0.3333333333"},
      {"2/3", "2/3 = 0.6666666667"},
      {"0.1+0.2", "0.1+0.2 = 0.3"},
      {"8/2/2", "8/2/2 = 2"},
      {"2-3-4", "2-3-4 = -5"},
      {"2*-3", "2*-3 = -6"},
      {"-2*3", "-2*3 = -6"},
      {"--5", "--5 = 5"},
      {"+-+5", "+-+5 = -5"},
      {"(1+2)*(3+4)", "(1+2)*(3+4) = 21"},
      {"5. + .5", "5. + .5 = 5.5"},
      {"-0", "-0 = 0"},
      {"0.00000000001", "0.00000000001 = 0"},  // rounds away at 10 decimals
      {"1\u3000+\u30002", "1\u3000+\u30002 = 3"},  // ideographic spaces are white space
      {"99999999999999999999", "99999999999999999999 = 100000000000000000000"},
      {"1.00000000000000000000000001", "1.00000000000000000000000001 = 1"},
      {"(((((7)))))", "(((((7))))) = 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto answer = calc(c.expression);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), c.answer);
  }
}

TEST(Calculator, RefusesWhatItCannotRead) {
  struct Case {
    std::string expression;
    std::string key;
  };
  // The key depends on where reading stops. "1e5" is a complete 1 followed by leftover text, so it
  // is invalidChars, while "abc" never starts a number. In "(1+2 x" the closing parenthesis is due
  // where the x stands, so that error wins. A tiny non-zero divisor is refused just like zero.
  const std::vector<Case> cases = {
      {"2 3", "skills.calculator.invalidChars"},
      {"(1+2))", "skills.calculator.invalidChars"},
      {"1e5", "skills.calculator.invalidChars"},
      {"2^3", "skills.calculator.invalidChars"},
      {"50%", "skills.calculator.invalidChars"},
      {"1 x", "skills.calculator.invalidChars"},
      {"(1+2", "skills.calculator.missingParen"},
      {"(1+2 x", "skills.calculator.missingParen"},
      {"1+", "skills.calculator.expectedNumber"},
      {"*2", "skills.calculator.expectedNumber"},
      {"()", "skills.calculator.expectedNumber"},
      {"abc", "skills.calculator.expectedNumber"},
      {"\uFF11+1", "skills.calculator.expectedNumber"},  // a full-width digit
      {"1\uFF0B1", "skills.calculator.invalidChars"},    // a full-width plus
      {"1..2", "skills.calculator.invalidNumber"},
      {".", "skills.calculator.invalidNumber"},
      {"1.2.3", "skills.calculator.invalidNumber"},
      {"5/(1-1)", "skills.calculator.divideByZero"},
      {"1/0.00000000000000001", "skills.calculator.divideByZero"},
      {"1/-0", "skills.calculator.divideByZero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto answer = calc(c.expression);
    ASSERT_FALSE(answer.ok()) << answer.value();
    EXPECT_EQ(answer.error(), error_text(c.key));
  }
}

TEST(Calculator, TheExpressionArgumentMustHoldText) {
  // A number is not turned into text, and an array or bare string is not searched for an
  // expression; each of these ends in the same message as a missing key.
  for (const json& arguments : {json::object(), json{{"expression", "   "}}, json{{"expression", 5}},
                                json{{"expression", nullptr}}, json::array({"1+1"}), json("1+1")}) {
    SCOPED_TRACE(arguments.dump());
    auto answer = calculator(arguments);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "calculator requires an expression argument.");
  }
  // The language flag must reach both the argument check and the errors raised during evaluation.
  auto zh = calculator(json::object(), true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "calculator 需要 expression 参数");
  auto zh_error = calculator(json{{"expression", "1/0"}}, true);
  ASSERT_FALSE(zh_error.ok());
  EXPECT_EQ(zh_error.error(), "不能除以 0");
}

TEST(Calculator, DeepInputIsRefusedOrReadWithoutExhaustingTheStack) {
  // An even number of minus signs cancels out, so the value is 1. Signs do not count towards the
  // nesting limit that parentheses have.
  std::string signs(200000, '-');
  auto many_signs = calc(signs + "1");
  ASSERT_TRUE(many_signs.ok()) << many_signs.error();
  EXPECT_EQ(many_signs.value(), signs + "1 = 1");

  std::string deep = std::string(200000, '(') + "1" + std::string(200000, ')');
  auto too_deep = calc(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), error_text("skills.calculator.tooDeep"));

  // The limit is inclusive: exactly kCalcMaxNesting open parentheses are still read.
  int limit = skills::builtins::kCalcMaxNesting;
  auto at_limit = calc(std::string(limit, '(') + "1" + std::string(limit, ')'));
  EXPECT_TRUE(at_limit.ok());
}

TEST(Calculator, PrintsValuesBeyondTheUsualRange) {
  // This is 2 to the power 63, one more than the largest int64_t, so formatting through a 64-bit
  // integer would overflow.
  EXPECT_EQ(skills::builtins::format_calc_value(9223372036854775808.0), "9223372036854775808");
  EXPECT_EQ(skills::builtins::format_calc_value(-1e20), "-100000000000000000000");
  EXPECT_EQ(skills::builtins::format_calc_value(1.0 / 0.0), "inf");
  // 400 nines exceed the largest double, about 1.8e308. The literal becomes infinity and is
  // answered as a value, not refused.
  auto huge = calc(std::string(400, '9'));
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge.value(), std::string(400, '9') + " = inf");
}

}  // namespace
