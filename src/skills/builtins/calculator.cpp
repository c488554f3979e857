// The calculator built-in: a recursive-descent parser that evaluates as it
// reads.
#include "skills/builtins/calculator.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/args.h"

namespace skills::builtins {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

Error calc_error(const CalcParser& parser, std::string_view key) {
  return fail(std::string(i18n::lookup(parser.isZh, key)));
}

bool at_end(const CalcParser& parser) { return parser.pos >= parser.chars.size(); }

void skip_space(CalcParser& parser) {
  while (!at_end(parser) && text::is_unicode_whitespace(parser.chars[parser.pos])) ++parser.pos;
}

bool is_number_char(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'.'; }

// A run of digits with at most one point, which may come first or last.
bool is_decimal_literal(std::string_view run) {
  size_t points = 0;
  for (char c : run) points += c == '.' ? 1 : 0;
  return points <= 1 && run.size() > points;
}

// Correctly rounded and independent of the locale. A literal too large for a
// double is infinite; one too small is zero.
double literal_value(std::string_view run) {
  double value = 0;
  auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (error != std::errc::result_out_of_range) return value;
  size_t first_significant = run.find_first_not_of('0');
  bool has_integer_part = first_significant != std::string_view::npos && run[first_significant] != '.';
  return has_integer_part ? std::numeric_limits<double>::infinity() : 0.0;
}

Result<double> parse_number(CalcParser& parser) {
  std::string run;
  while (!at_end(parser) && is_number_char(parser.chars[parser.pos])) {
    run.push_back(static_cast<char>(parser.chars[parser.pos]));
    ++parser.pos;
  }
  if (run.empty()) return calc_error(parser, "skills.calculator.expectedNumber");
  if (!is_decimal_literal(run)) return calc_error(parser, "skills.calculator.invalidNumber");
  return literal_value(run);
}

Result<double> parse_parenthesised(CalcParser& parser) {
  if (parser.depth >= kCalcMaxNesting) return calc_error(parser, "skills.calculator.tooDeep");
  ++parser.pos;
  ++parser.depth;
  auto inner = calc_parse_expression(parser);
  --parser.depth;
  if (!inner.ok()) return inner;
  skip_space(parser);
  if (at_end(parser) || parser.chars[parser.pos] != U')') return calc_error(parser, "skills.calculator.missingParen");
  ++parser.pos;
  return inner;
}

}  // namespace

Result<double> calc_parse_expression(CalcParser& parser) {
  double value = TRY(calc_parse_term(parser));
  for (;;) {
    skip_space(parser);
    if (at_end(parser)) return value;
    char32_t op = parser.chars[parser.pos];
    if (op != U'+' && op != U'-') return value;
    ++parser.pos;
    double right = TRY(calc_parse_term(parser));
    value = op == U'+' ? value + right : value - right;
  }
}

Result<double> calc_parse_term(CalcParser& parser) {
  double value = TRY(calc_parse_factor(parser));
  for (;;) {
    skip_space(parser);
    if (at_end(parser)) return value;
    char32_t op = parser.chars[parser.pos];
    if (op != U'*' && op != U'/') return value;
    ++parser.pos;
    double right = TRY(calc_parse_factor(parser));
    if (op == U'*') {
      value *= right;
      continue;
    }
    if (std::fabs(right) < kEpsilon) return calc_error(parser, "skills.calculator.divideByZero");
    value /= right;
  }
}

Result<double> calc_parse_factor(CalcParser& parser) {
  // Unary signs are read in a loop rather than by recursion, so a long run of
  // them cannot exhaust the stack; each "-" negates what follows.
  bool negate = false;
  for (;;) {
    skip_space(parser);
    if (at_end(parser)) return calc_error(parser, "skills.calculator.expectedNumber");
    char32_t c = parser.chars[parser.pos];
    if (c != U'+' && c != U'-') break;
    if (c == U'-') negate = !negate;
    ++parser.pos;
  }
  double value = parser.chars[parser.pos] == U'(' ? TRY(parse_parenthesised(parser)) : TRY(parse_number(parser));
  return negate ? -value : value;
}

std::string format_calc_value(double value) {
  char buffer[512];
  double whole = std::trunc(value);
  if (std::fabs(value - whole) < kEpsilon) {
    if (whole == 0) return "0";  // never "-0"
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, whole, std::chars_format::fixed, 0);
    return std::string(buffer, end);
  }
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 10);
  std::string printed(buffer, end);
  if (printed.find('.') == std::string::npos) return printed;  // inf, nan
  while (printed.back() == '0') printed.pop_back();
  if (printed.back() == '.') printed.pop_back();
  return printed;
}

Result<std::string> calculate(std::string_view expression, bool is_zh) {
  std::string trimmed = text::trim(expression);
  CalcParser parser;
  parser.isZh = is_zh;
  for (size_t at = 0; at < trimmed.size();) parser.chars.push_back(text::decode_at(trimmed, at));
  double value = TRY(calc_parse_expression(parser));
  skip_space(parser);
  if (!at_end(parser)) return calc_error(parser, "skills.calculator.invalidChars");
  return trimmed + " = " + format_calc_value(value);
}

Result<std::string> run_calculator(const BuiltinCall& call) {
  std::string expression = text::trim(text_arg(call.arguments, "expression"));
  if (expression.empty()) return fail(std::string(i18n::lookup(call.isZh, "skills.calculator.expressionRequired")));
  return calculate(expression, call.isZh);
}

}  // namespace skills::builtins
