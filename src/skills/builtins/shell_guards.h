// The checks a restricted shell command passes before anything starts:
// arguments free of shell syntax and kept inside the workspace, curl kept
// off search engines and writing only inside the workspace. Which options
// each program may take is shell_options.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

/// The string at `index` of the "args" array, advancing `index`; none once
/// the array is done. A non-string element fails with
/// "skills.shell.argsArray".
Result<std::optional<std::string>> next_string_arg(const json& args, size_t& index, bool is_zh);

/// Every element of "args" as sent (untrimmed); no arguments when "args" is
/// missing or no array.
Result<std::vector<std::string>> read_shell_args(const json& arguments, bool is_zh);

/// One argument, or one value carried inside it, must not hold shell syntax
/// ("&&", "||", ";", "|", ">", "<", "$(", backquote), start with "/", have a
/// ".." component, or name something under `cwd` whose real path lies
/// outside `root`; a name that does not exist is judged by the real path of
/// its nearest existing folder (a program would create it there), and a
/// link whose target is missing counts as outside. Values carried inside an
/// argument are checked the same way: what follows "=" in an option
/// ("--output-dir=x"), what follows a short option's letters ("-ox"), and
/// what follows each "@" (curl reads the named file). Both folders are
/// canonical.
Status check_shell_argument(std::string_view argument, const std::filesystem::path& cwd,
                            const std::filesystem::path& root, bool is_zh);

/// curl must not fetch search-engine result pages (an http(s) argument
/// holding one of their addresses, in any letter case).
Status check_curl_search_engine(const std::vector<std::string>& arguments, bool is_zh);

/// curl's output options ("-o", "--output", "--output-dir", "--output=x")
/// need a value that passes check_shell_argument; refusals are
/// "skills.shell.curlOutputRequired" and "skills.shell.curlOutputRelative".
Status check_curl_output_options(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                                 const std::filesystem::path& root, bool is_zh);

}  // namespace skills::builtins
