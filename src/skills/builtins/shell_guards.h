// The checks a restricted shell command passes before anything starts:
// arguments free of shell syntax and kept inside the workspace, curl kept
// off search engines and writing only inside the workspace. A path in an
// argument is resolved below the held workspace by the same code the file
// tools use (workspace.h), so `cat docs/guide.md` and filesystem_read agree
// on every link. Which options each program may take is shell_options.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

/// The string at `index` of the "args" array, advancing `index`; none once
/// the array is done. A non-string element fails with
/// "skills.shell.argsArray".
Result<std::optional<std::string>> next_string_arg(const json& args, size_t& index, bool is_zh);

/// Every element of "args" as sent (untrimmed); no arguments when "args" is
/// missing or no array.
Result<std::vector<std::string>> read_shell_args(const json& arguments, bool is_zh);

/// Where a restricted command runs: the workspace held open and the working
/// folder below it.
struct WorkingFolder {
  const WorkspaceRoot& root;
  std::string relative;        // the folder's real names below the root; "" for the root
  std::filesystem::path path;  // its real path
};

/// One argument, or one value carried inside it, must not hold shell syntax
/// ("&&", "||", ";", "|", ">", "<", "$(", backquote), start with "/", or
/// have a ".." component, and taken as a path below the working folder it
/// must not lead out of the workspace: it is resolved below the root as the
/// file tools resolve a path (links that stay inside followed), and one
/// that names nothing passes, since everything up to its first missing name
/// was reached inside, where a program would create it. A link on the way
/// that leads out is refused saying so (also one whose target is missing:
/// a program writing through it would create the file where it points);
/// another failure of the resolution (a loop of links) with the OS error
/// text. Values carried inside an argument are checked the same way: what
/// follows "=" in an option ("--output-dir=x"), what follows a short
/// option's letters ("-ox"), and what follows each "@" (curl reads the
/// named file).
Status check_shell_argument(std::string_view argument, const WorkingFolder& cwd, bool is_zh);

/// curl must not fetch search-engine result pages (an http(s) argument
/// holding one of their addresses, in any letter case).
Status check_curl_search_engine(const std::vector<std::string>& arguments, bool is_zh);

/// curl's output options ("-o", "--output", "--output-dir", "--output=x")
/// need a value that passes check_shell_argument; refusals are
/// "skills.shell.curlOutputRequired" and "skills.shell.curlOutputRelative".
Status check_curl_output_options(const std::vector<std::string>& arguments, const WorkingFolder& cwd, bool is_zh);

}  // namespace skills::builtins
