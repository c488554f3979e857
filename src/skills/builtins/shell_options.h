// The options each program of the restricted shell may be given. Every
// program has an allow-list of options known to be harmless inside the
// workspace; anything else is refused before the start, so an option we never
// thought about (one that runs a program, follows links out of the
// workspace, deletes, writes a file of its own choosing or makes the program
// start parsing afresh) never reaches the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace skills::builtins {

/// Walks `arguments` the way `command` itself reads them (short-option
/// clusters, values attached or in the next argument, "--" where the program
/// knows it, find's expression words) and refuses the first option that is
/// not on the program's allow-list, naming it. For curl every argument that
/// holds an address ("scheme://...") must use http or https, and every
/// address operand (or --url value) without a scheme must be a plain
/// host[:port][/path]; a "--write-out" format must not name an output file.
/// Addresses, upload, cookie and output file names of curl must not hold
/// the characters of its globs ("{}", "[]", "#"), and -L (redirects to hosts
/// never checked) is not on its list.
/// Values are not checked as paths here: every argument also goes through
/// check_shell_argument.
Status check_program_options(std::string_view command, const std::vector<std::string>& arguments, bool is_zh);

/// The addresses curl would fetch from `arguments` (checked by
/// check_program_options first): its operands and --url values, in order.
std::vector<std::string> curl_addresses(const std::vector<std::string>& arguments);

}  // namespace skills::builtins
