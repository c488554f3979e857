// The calculator built-in: deterministic arithmetic on doubles, so the model
// never does sums itself. Grammar: + - * / on decimal literals, parentheses,
// unary signs; no functions, powers or exponents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace skills::builtins {

/// Deepest nesting of parentheses the parser follows; deeper input is refused
/// instead of exhausting the thread's stack.
inline constexpr int kCalcMaxNesting = 256;

/// Parser state over the trimmed expression.
struct CalcParser {
  std::u32string chars;  // the expression's code points
  size_t pos = 0;        // next code point to read
  bool isZh = false;     // language of the error texts
  int depth = 0;         // open parentheses being parsed
};

/// expression := term (("+" | "-") term)*, left to right.
Result<double> calc_parse_expression(CalcParser& parser);
/// term := factor (("*" | "/") factor)*, left to right; a divisor below the
/// double epsilon in magnitude fails with "skills.calculator.divideByZero".
Result<double> calc_parse_term(CalcParser& parser);
/// factor := "+" factor | "-" factor | "(" expression ")" | number.
Result<double> calc_parse_factor(CalcParser& parser);

/// "<trimmed expression> = <value>", or the first parse error.
Result<std::string> calculate(std::string_view expression, bool is_zh);

/// The value as printed in an answer: an integer without a point when it is
/// within the double epsilon of one, else at most 10 decimals without
/// trailing zeros.
std::string format_calc_value(double value);

/// The built-in: reads "expression" (blank fails with
/// "skills.calculator.expressionRequired").
Result<std::string> run_calculator(const BuiltinCall& call);

}  // namespace skills::builtins
