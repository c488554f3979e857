#include "mcp/launch_paths.h"

#include <unistd.h>

#include <span>
#include <string_view>
#include <system_error>

#include "platform/env.h"
#include "platform/launch_folder.h"

namespace mcp {

namespace {

namespace fs = std::filesystem;

// Programs that fetch and run a package, or run a project's scripts, and
// take what their working folder holds first. A tool that reads a project
// file from its folder (uv run reads pyproject.toml, deno deno.json, bun
// bunfig.toml) counts too.
constexpr std::string_view kRunners[] = {
    "npx",   "npm",    "pnpx",  "pnpm",   "yarn",   "yarnpkg", "bunx",      "bun",
    "uvx",                     "uv",     "pipx",  "deno",   "corepack", "poetry", "pdm",     "pipenv",
    "hatch",                   "rye",    "pixi",  "conda",  "mamba",  "micromamba",
};

// How an interpreter reads its options: which ones give it inline code or a
// module instead of a script file, and which take a value, so a value is
// never taken for inline code ("-Wignore" is a warning filter, "-e" a
// shell's errexit) and never for the script.
struct Grammar {
  /// Short options combine ("-uc", "-Wignore" is -W with "ignore").
  bool clusters = false;
  /// With clusters: letters after which the code is inline or a module.
  std::string_view inline_letters;
  /// With clusters: letters whose value is the rest of the argument, or the
  /// next argument when nothing follows the letter.
  std::string_view value_letters;
  /// Whole arguments that give inline code or a module (long options, and
  /// short ones of a program whose options do not combine).
  std::span<const std::string_view> inline_words;
  /// Whole arguments whose value is the next argument.
  std::span<const std::string_view> value_words;
  /// A lone "-" reads the code from standard input (rather than ending the
  /// options, as it does for a shell).
  bool dash_is_input = true;
};

constexpr std::string_view kPythonValues[] = {"--check-hash-based-pycs"};
constexpr std::string_view kNodeInline[] = {"-e", "-p", "-pe", "--eval", "--print", "--run"};
constexpr std::string_view kNodeValues[] = {"-r",           "--require",    "--import",   "--loader",
                                            "--experimental-loader",        "-C",         "--conditions",
                                            "--env-file",   "--input-type", "--title"};
constexpr std::string_view kShellValues[] = {"--rcfile", "--init-file"};
constexpr std::string_view kPhpInline[] = {"-r", "-R", "-B", "-E"};
constexpr std::string_view kPhpValues[] = {"-c", "-d", "-z"};

constexpr Grammar kPython{true, "cm", "WX", {}, kPythonValues};
constexpr Grammar kNode{false, "", "", kNodeInline, kNodeValues};
// Only -c gives a shell its commands inline ("-s" reads them from standard
// input); -e, -x, -u and the like are settings of a script's run.
constexpr Grammar kShell{true, "cs", "oO", {}, kShellValues, false};
constexpr Grammar kRuby{true, "e", "rICE", {}, {}};
constexpr Grammar kPerl{true, "eE", "IMm", {}, {}};
constexpr Grammar kPhp{false, "", "", kPhpInline, kPhpValues};

// The option grammar of an interpreter whose first operand is the script it
// runs; none for any other program.
const Grammar* interpreter_grammar(std::string_view name) {
  // python3.12, python3.12-dbg
  if (name == "python" || name == "python2" || name == "python3" || name.starts_with("python3.")) return &kPython;
  for (std::string_view known : {"node", "nodejs", "tsx", "ts-node"}) {
    if (name == known) return &kNode;
  }
  for (std::string_view known : {"sh", "bash", "dash", "zsh", "ksh"}) {
    if (name == known) return &kShell;
  }
  if (name == "ruby") return &kRuby;
  if (name == "perl") return &kPerl;
  if (name == "php") return &kPhp;
  return nullptr;
}

bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// How an interpreter reads one of its arguments.
enum class Reading { Flag, FlagWithNextValue, InlineCode, EndOfOptions, Operand };

Reading read_argument(const Grammar& grammar, std::string_view argument) {
  if (argument == "--") return Reading::EndOfOptions;
  if (argument == "-") return grammar.dash_is_input ? Reading::InlineCode : Reading::EndOfOptions;
  // A shell's "+o name" unsets an option by name.
  const bool shell_plus = !grammar.dash_is_input && argument.size() >= 2 && argument[0] == '+';
  if (!argument.starts_with("-") && !shell_plus) return Reading::Operand;
  if (is_one_of(argument, grammar.inline_words)) return Reading::InlineCode;
  if (is_one_of(argument, grammar.value_words)) return Reading::FlagWithNextValue;
  if (argument.starts_with("--") || !grammar.clusters) return Reading::Flag;
  for (size_t i = 1; i < argument.size(); ++i) {
    if (grammar.inline_letters.find(argument[i]) != std::string_view::npos) return Reading::InlineCode;
    if (grammar.value_letters.find(argument[i]) != std::string_view::npos) {
      return i + 1 == argument.size() ? Reading::FlagWithNextValue : Reading::Flag;
    }
  }
  return Reading::Flag;
}

// Whether an operand reads as a script file: a path, or a name with a
// script's extension. Anything else (an option's value the lists here do
// not know, "9229") is not taken for one, so no start is refused for a
// file that was never meant.
bool looks_like_script(std::string_view operand) {
  if (operand.find('/') != std::string_view::npos) return true;
  const size_t dot = operand.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = operand.substr(dot + 1);
  for (std::string_view known : {"js", "mjs", "cjs", "ts", "mts", "cts", "py", "pyw", "rb", "pl", "php", "sh"}) {
    if (extension == known) return true;
  }
  return false;
}

bool spelled_relative(std::string_view text) {
  return text == "." || text == ".." || text.starts_with("./") || text.starts_with("../");
}

std::string from_launch_folder(std::string_view text) {
  return launch_folder::resolve(fs::path(std::string(text))).string();
}

// A runner's argument: a path spelt as one is read from the launch folder,
// since the runner itself starts elsewhere.
std::string runner_argument(const std::string& argument) {
  if (spelled_relative(argument)) return from_launch_folder(argument);
  if (!argument.starts_with("-")) return argument;
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return argument;
  const std::string_view value = std::string_view(argument).substr(equals + 1);
  if (!spelled_relative(value)) return argument;
  return argument.substr(0, equals + 1) + from_launch_folder(value);
}

bool executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name in PATH.
std::optional<fs::path> find_in_path(const std::string& name) {
  for (const auto& folder : search_folders()) {
    if (executable_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

// `text` as the server reads it: absolute as written, else below the folder
// it starts in (for a runner only a path spelt as one was made absolute).
std::optional<fs::path> as_read(const LaunchPlan& plan, std::string_view text) {
  if (text.empty()) return std::nullopt;
  fs::path path{std::string(text)};
  if (path.is_absolute()) return path.lexically_normal();
  if (plan.runner || !plan.cwd) return std::nullopt;
  return (*plan.cwd / path).lexically_normal();
}

}  // namespace

std::vector<fs::path> search_folders() {
  const std::string search = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<fs::path> folders;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    fs::path folder(search.substr(start, end - start));
    start = end + 1;
    // A relative entry would name whatever folder the server happens to
    // start in.
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

bool is_package_runner(const std::string& command) {
  const std::string name = fs::path(command).filename().string();
  for (std::string_view runner : kRunners) {
    if (name == runner) return true;
  }
  return false;
}

LaunchPlan plan_launch(const std::string& command, const std::vector<std::string>& arguments) {
  LaunchPlan plan;
  // An interpreter's first operand is its script; inline code or a module
  // instead ("python3 -m pkg", "node -e …", "sh -c 'npx …'") is looked up
  // from the working folder first (Python puts it first on the import
  // path, node resolves require there, the shell's command may be a
  // runner), so such a start is a runner's too.
  std::optional<std::string> operand;
  bool inline_code = false;
  if (const Grammar* grammar = interpreter_grammar(fs::path(command).filename().string())) {
    for (size_t i = 0; i < arguments.size() && !operand && !inline_code; ++i) {
      switch (read_argument(*grammar, arguments[i])) {
        case Reading::Flag: break;
        case Reading::FlagWithNextValue: ++i; break;
        case Reading::InlineCode: inline_code = true; break;
        case Reading::EndOfOptions:
          if (i + 1 < arguments.size()) operand = arguments[i + 1];
          inline_code = !operand;  // nothing after it: the shell reads its input
          break;
        case Reading::Operand: operand = arguments[i]; break;
      }
    }
  }
  plan.runner = is_package_runner(command) || inline_code;
  if (!plan.runner) plan.cwd = launch_folder::get();

  if (command.find('/') == std::string::npos) {
    plan.bare_name = true;
    plan.looked_for = command;
    plan.program = find_in_path(command);
  } else {
    const fs::path path = command.front() == '/' ? fs::path(command).lexically_normal()
                                                 : fs::path(from_launch_folder(command));
    plan.looked_for = path.string();
    std::error_code error;
    if (fs::exists(path, error)) plan.program = path;
  }
  plan.argv.push_back(plan.program ? plan.program->string() : plan.looked_for);
  for (const auto& argument : arguments) plan.argv.push_back(plan.runner ? runner_argument(argument) : argument);
  if (operand && looks_like_script(*operand)) plan.script = as_read(plan, *operand);
  return plan;
}

std::vector<fs::path> server_files(const LaunchPlan& plan) {
  std::vector<fs::path> files;
  auto add = [&files](const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return;
    for (const auto& known : files) {
      if (known == path) return;
    }
    files.push_back(path);
  };
  if (plan.program) add(*plan.program);
  for (size_t i = 1; i < plan.argv.size(); ++i) {
    std::string_view text = plan.argv[i];
    if (text.starts_with("-")) {
      const size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      text = text.substr(equals + 1);
    }
    if (auto path = as_read(plan, text)) add(*path);
  }
  return files;
}

}  // namespace mcp
