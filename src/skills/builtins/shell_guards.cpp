// The restricted shell's checks before a command starts.
#include "skills/builtins/shell_guards.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "skills/builtins/messages.h"

namespace skills::builtins {

namespace {


Error pick(bool is_zh, const char* zh, const char* en) { return fail(is_zh ? zh : en); }

Error syntax_error(bool is_zh) {
  return pick(is_zh, "命令参数不能包含 shell 管道、重定向或命令替换语法",
              "Command arguments cannot contain shell pipes, redirects, or command substitution syntax.");
}
Error absolute_error(bool is_zh) {
  return pick(is_zh, "命令参数不能使用绝对路径，请使用授权工作目录内的相对路径",
              "Command arguments cannot use absolute paths. Use relative paths inside the authorized workspace.");
}
Error escape_error(bool is_zh) {
  return pick(is_zh, "命令参数不能越过授权工作目录", "Command arguments cannot escape the authorized workspace.");
}
std::string outside_text(bool is_zh) { return is_zh ? "路径越过授权工作目录" : "Path is outside the authorized workspace."; }
Error search_engine_error(bool is_zh) {
  return pick(is_zh, "通用网页查询请使用 web_search/web_fetch，不允许使用 shell_command 执行搜索引擎 curl。",
              "Use web_search/web_fetch for general web search. shell_command cannot run curl against search "
              "engines.");
}
bool has_shell_syntax(std::string_view argument) {
  static constexpr std::array<std::string_view, 8> kSyntax = {"&&", "||", ";", "|", ">", "<", "$(", "`"};
  for (std::string_view token : kSyntax) {
    if (argument.find(token) != std::string_view::npos) return true;
  }
  return false;
}

bool has_parent_component(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Texts an argument hands to its program as a file name besides itself: an
// option's value after "=", a short option's attached value ("-o/x" after its
// letters), and whatever follows an "@".
std::vector<std::string_view> carried_values(std::string_view argument) {
  std::vector<std::string_view> values;
  bool is_option = text::starts_with(argument, "-");
  if (size_t equals = argument.find('='); is_option && equals != std::string_view::npos) {
    values.push_back(argument.substr(equals + 1));
  }
  if (is_option && !text::starts_with(argument, "--")) {
    size_t letters = 1;
    while (letters < argument.size() && is_ascii_letter(argument[letters])) ++letters;
    if (letters > 1 && letters < argument.size() && argument[letters] != '=') values.push_back(argument.substr(letters));
  }
  for (size_t at = argument.find('@'); at != std::string_view::npos; at = argument.find('@', at + 1)) {
    values.push_back(argument.substr(at + 1));
  }
  return values;
}

// One text taken as a path under the working folder: relative, without
// "..", and resolved below the root by the file tools' rule.
Status check_path_text(std::string_view text, const WorkingFolder& cwd, bool is_zh) {
  if (text::starts_with(text, "/")) return absolute_error(is_zh);
  if (has_parent_component(text)) return escape_error(is_zh);
  const std::string relative = cwd.relative.empty() ? std::string(text) : cwd.relative + "/" + std::string(text);
  beneath::Resolved reached = beneath::resolve(cwd.root.held(), relative, O_PATH);
  if (reached.ok()) return {};
  switch (reached.error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:  // no such name can exist: patterns, option words, URLs
      return {};
    case EXDEV:
      if (!reached.link_out) return fail(outside_text(is_zh));
      return fail(outside_text(is_zh) + "\n" +
                  path_message(is_zh, "skills.pathLinkLeadsOut", "path", cwd.root.path / reached.link));
    default:
      return oserr::error(reached.error);
  }
}

bool is_value_option(std::string_view argument) {
  static constexpr std::array<std::string_view, 13> kTakesValue = {
      "-A", "-m", "-w", "-H", "-X", "-d", "--data", "--header", "--request", "--max-time", "--data-raw",
      "--write-out", "--user-agent"};
  for (std::string_view option : kTakesValue) {
    if (argument == option) return true;
  }
  return false;
}

bool is_output_option(std::string_view argument) {
  return argument == "-o" || argument == "--output" || argument == "--output-dir";
}

Status check_output_value(std::string_view value, const WorkingFolder& cwd, bool is_zh) {
  if (!check_shell_argument(value, cwd, is_zh).ok()) {
    return fail(std::string(i18n::lookup(is_zh, "skills.shell.curlOutputRelative")));
  }
  // The run's own rules refuse it too; said here, it is said in words.
  return check_path_not_kept(cwd.relative.empty() ? std::string(value) : cwd.relative + "/" + std::string(value),
                             cwd.root, is_zh);
}

}  // namespace

Result<std::optional<std::string>> next_string_arg(const json& args, size_t& index, bool is_zh) {
  if (index >= args.size()) return std::optional<std::string>();
  const json& element = args[index++];
  if (!element.is_string()) return fail(std::string(i18n::lookup(is_zh, "skills.shell.argsArray")));
  return std::optional<std::string>(element.get<std::string>());
}

Result<std::vector<std::string>> read_shell_args(const json& arguments, bool is_zh) {
  std::vector<std::string> values;
  if (!arguments.is_object()) return values;
  auto found = arguments.find("args");
  if (found == arguments.end() || !found->is_array()) return values;
  size_t index = 0;
  for (;;) {
    auto next = TRY(next_string_arg(*found, index, is_zh));
    if (!next) break;
    values.push_back(std::move(*next));
  }
  return values;
}

Status check_shell_argument(std::string_view argument, const WorkingFolder& cwd, bool is_zh) {
  if (has_shell_syntax(argument)) return syntax_error(is_zh);
  TRY(check_path_text(argument, cwd, is_zh));
  for (std::string_view value : carried_values(argument)) TRY(check_path_text(value, cwd, is_zh));
  return {};
}

Status check_curl_search_engine(const std::vector<std::string>& arguments, bool is_zh) {
  static constexpr std::array<std::string_view, 5> kResultPages = {
      "google.com/search", "bing.com/search", "duckduckgo.com/", "baidu.com/s?", "so.com/s?"};
  for (const std::string& argument : arguments) {
    std::string lowered = text::lower(argument);
    if (!text::starts_with(lowered, "http://") && !text::starts_with(lowered, "https://")) continue;
    for (std::string_view page : kResultPages) {
      if (lowered.find(page) != std::string::npos) return search_engine_error(is_zh);
    }
  }
  return {};
}

Status check_curl_output_options(const std::vector<std::string>& arguments, const WorkingFolder& cwd, bool is_zh) {
  constexpr std::string_view kOutputEquals = "--output=";
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (is_value_option(argument)) {
      ++i;
      continue;
    }
    if (is_output_option(argument)) {
      if (i + 1 >= arguments.size()) {
        return fail(i18n::format_with_text(is_zh, "skills.shell.curlOutputRequired", "argument", argument));
      }
      TRY(check_output_value(arguments[++i], cwd, is_zh));
      continue;
    }
    if (text::starts_with(argument, kOutputEquals)) {
      TRY(check_output_value(std::string_view(argument).substr(kOutputEquals.size()), cwd, is_zh));
    }
  }
  return {};
}

}  // namespace skills::builtins
