#include "mcp/server_loads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/env.h"
#include "platform/process.h"

namespace mcp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNodeExtensions[] = {"js", "mjs", "cjs", "ts", "mts", "cts", "jsx", "tsx"};
constexpr std::string_view kOtherScriptExtensions[] = {"py", "pyw", "rb", "pl", "php", "sh"};
// Options through which a runner is given the project it runs.
constexpr std::string_view kProjectOptions[] = {"--directory", "--prefix", "--cwd", "--dir", "--project", "-C"};
// Options of Node that load a module before the script.
constexpr std::string_view kNodeLoadOptions[] = {"--require", "-r", "--import", "--loader", "--experimental-loader"};

std::string extension_of(const fs::path& path) {
  std::string extension = path.extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

bool is_node_code(const fs::path& path) {
  const std::string extension = extension_of(path);
  return std::find(std::begin(kNodeExtensions), std::end(kNodeExtensions), extension) != std::end(kNodeExtensions);
}

bool is_script(const fs::path& path) {
  const std::string extension = extension_of(path);
  return is_node_code(path) || std::find(std::begin(kOtherScriptExtensions), std::end(kOtherScriptExtensions),
                                         extension) != std::end(kOtherScriptExtensions);
}

bool is_python(const fs::path& program) {
  const std::string name = program.filename().string();
  return name == "python" || name == "python2" || name == "python3" || name.starts_with("python3.");
}

bool is_node(const fs::path& program) {
  const std::string name = program.filename().string();
  return name == "node" || name == "nodejs" || name == "tsx" || name == "ts-node" || name == "bun" || name == "deno";
}

// The first line of a file that starts with "#!", without those two bytes;
// none for any other file (a program built for the machine).
std::optional<std::string> shebang(const fs::path& file) {
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char buffer[256];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got < 2 || buffer[0] != '#' || buffer[1] != '!') return std::nullopt;
  std::string line(buffer + 2, static_cast<size_t>(got) - 2);
  return line.substr(0, line.find('\n'));
}

// The words of a "#!" line: the interpreter and what follows it
// ("/usr/bin/env node" names node).
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t begin = text.find_first_not_of(" \t\r", start);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\r", begin), text.size());
    out.emplace_back(text.substr(begin, end - begin));
    start = end;
  }
  return out;
}

// A path as the server reads it: absolute as written, else below the folder
// it starts in (a runner's own folder is none of the user's).
std::optional<fs::path> as_read(const LaunchPlan& plan, std::string_view text) {
  if (text.empty()) return std::nullopt;
  const fs::path path{std::string(text)};
  if (path.is_absolute()) return path.lexically_normal();
  if (!plan.cwd) return std::nullopt;
  return (*plan.cwd / path).lexically_normal();
}

std::optional<std::string> variable(const Environment& configured, std::string_view name) {
  for (const auto& [key, value] : configured) {
    if (key == name) return value;
  }
  return env::get(name);
}

class Loads {
 public:
  explicit Loads(const LaunchPlan& plan) : plan_(plan) {}

  void add(const fs::path& path) {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }

  // A file of code the server runs: where it lies, and for JavaScript
  // every place Node resolves a package from.
  void code(const fs::path& file, bool node) {
    add(file);
    std::error_code error;
    const fs::path real = fs::canonical(file, error);
    if (error) return;
    const fs::path folder = real.parent_path();
    add(folder);
    if (!node && !is_node_code(real)) return;
    for (fs::path above = folder;; above = above.parent_path()) {
      add(above / "node_modules");
      add(above / "package.json");
      if (above == above.root_path() || above.empty()) break;
    }
  }

  // An interpreter: a Python one takes the virtual environment that a
  // pyvenv.cfg beside it or one folder up marks.
  void interpreter(const fs::path& program) {
    if (!is_python(program)) return;
    const fs::path folder = program.parent_path();
    for (const fs::path& marker : {folder / "pyvenv.cfg", folder.parent_path() / "pyvenv.cfg"}) {
      add(marker);
      std::error_code error;
      if (fs::is_regular_file(marker, error)) add(marker.parent_path());
    }
  }

  // The entries of a list variable (":"-separated).
  void entries(const std::optional<std::string>& list) {
    if (!list) return;
    size_t start = 0;
    while (start <= list->size()) {
      size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      if (auto path = as_read(plan_, std::string_view(*list).substr(start, end - start))) add(*path);
      start = end + 1;
    }
  }

  std::vector<fs::path> take() { return std::move(paths_); }

 private:
  const LaunchPlan& plan_;
  std::vector<fs::path> paths_;
};

}  // namespace

std::vector<fs::path> server_loads(const LaunchPlan& plan, const Environment& configured) {
  Loads loads(plan);
  for (const auto& file : server_files(plan)) loads.add(file);
  const bool node_program = plan.program && is_node(*plan.program);
  if (plan.script) {
    std::error_code error;
    if (fs::is_regular_file(*plan.script, error)) loads.code(*plan.script, node_program);
  }
  for (const auto& file : server_files(plan)) {
    if (file != plan.program && is_script(file)) loads.code(file, node_program);
  }
  if (plan.program) {
    loads.interpreter(*plan.program);
    if (auto line = shebang(*plan.program)) {
      const auto named = words(*line);
      const bool node = std::any_of(named.begin(), named.end(), [](const std::string& word) {
        return is_node(fs::path(word));
      });
      loads.code(*plan.program, node);
      if (!named.empty() && fs::path(named.front()).is_absolute()) loads.interpreter(named.front());
      if (named.size() > 1 && fs::path(named.front()).filename() == "env") {
        // "#!/usr/bin/env python3" finds the interpreter by PATH.
        for (const auto& word : named) {
          if (word != named.front() && !word.starts_with("-") && is_python(fs::path(word))) {
            if (auto found = process::find_program(word); found.ok()) loads.interpreter(*found);
          }
        }
      }
    }
  }

  // What Node loads before the script.
  if (auto options = variable(configured, "NODE_OPTIONS")) {
    const auto named = words(*options);
    for (size_t i = 0; i < named.size(); ++i) {
      std::string_view word = named[i];
      std::optional<std::string_view> value;
      for (std::string_view option : kNodeLoadOptions) {
        if (word == option && i + 1 < named.size()) value = named[++i];
        if (word.starts_with(std::string(option) + "=")) value = word.substr(option.size() + 1);
      }
      if (!value) continue;
      std::string text(*value);
      if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
      }
      if (auto file = as_read(plan, text)) loads.code(*file, true);
    }
  }
  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "NODE_PATH"}) {
    loads.entries(variable(configured, name));
  }

  // The project a runner is pointed at.
  if (plan.runner) {
    for (size_t i = 1; i < plan.argv.size(); ++i) {
      const std::string_view argument = plan.argv[i];
      for (std::string_view option : kProjectOptions) {
        std::optional<std::string_view> value;
        if (argument == option && i + 1 < plan.argv.size()) value = plan.argv[i + 1];
        if (argument.starts_with(std::string(option) + "=")) value = argument.substr(option.size() + 1);
        if (!value || !fs::path(std::string(*value)).is_absolute()) continue;
        loads.add(fs::path(std::string(*value)).lexically_normal());
      }
    }
  }

  // A program found by name is found first in any folder searched before.
  if (plan.bare_name && plan.program) {
    for (const auto& folder : search_folders()) {
      if (folder / plan.looked_for == *plan.program) break;
      loads.add((folder / plan.looked_for).lexically_normal());
    }
  }
  return loads.take();
}

}  // namespace mcp
