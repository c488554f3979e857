#include "mcp/server_loads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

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
// Entries of node_modules folders looked at for links, at most per folder.
constexpr size_t kMaxPackagesLooked = 20000;
// A launcher or a .pth file is small; more is read as no lines.
constexpr uintmax_t kMaxReadBytes = 256 * 1024;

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

// The lines of a small text file (none for a larger one or anything else).
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::error_code error;
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMaxReadBytes || error) return lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// A shell word with its quotes taken off.
std::string unquoted(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

// The absolute paths written as quoted strings on a line of Python.
std::vector<fs::path> quoted_absolute_paths(std::string_view line) {
  std::vector<fs::path> found;
  for (size_t at = 0; at < line.size(); ++at) {
    const char quote = line[at];
    if ((quote != '\'' && quote != '"') || at + 1 >= line.size() || line[at + 1] != '/') continue;
    const size_t end = line.find(quote, at + 1);
    if (end == std::string_view::npos) break;
    found.emplace_back(std::string(line.substr(at + 1, end - at - 1)));
    at = end;
  }
  return found;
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

// A variable the server's row sets. The program's own environment is not
// asked: its PYTHONPATH or NODE_PATH (a folder of the user's projects, say)
// would keep every workspace below it from every server row, and what the
// user's own environment makes an interpreter load, it loads in the user's
// terminal as well.
std::optional<std::string> variable(const Environment& configured, std::string_view name) {
  for (const auto& [key, value] : configured) {
    if (key == name) return value;
  }
  return std::nullopt;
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
      linked_packages(above / "node_modules");
      if (above == above.root_path() || above.empty()) break;
    }
  }

  // Where the packages of a node_modules folder that are links lead (a
  // monorepo's own packages, `npm link`): Node loads them from there, so
  // keeping the link alone keeps nothing.
  void linked_packages(const fs::path& modules) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(modules, error))) return;
    std::vector<fs::path> folders = {modules};
    size_t looked = 0;
    while (!folders.empty() && looked < kMaxPackagesLooked) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      for (fs::directory_iterator it(folder, error), end; !error && it != end && looked < kMaxPackagesLooked;
           it.increment(error)) {
        ++looked;
        const fs::path entry = it->path();
        const auto status = it->symlink_status(error);
        if (error) break;
        if (fs::is_symlink(status)) {
          std::error_code unresolved;
          const fs::path target = fs::canonical(entry, unresolved);
          if (!unresolved) add(target);
        } else if (fs::is_directory(status) && folder == modules && entry.filename().string().starts_with('@')) {
          folders.push_back(entry);  // a scope's packages
        }
      }
      error.clear();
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
      if (fs::is_regular_file(marker, error)) {
        add(marker.parent_path());
        editable_sources(marker.parent_path());
      }
    }
  }

  // What a virtual environment's site folders make Python import from
  // elsewhere: the folders its .pth files name (an editable install's
  // source, `pip install -e`), an .egg-link's folder, and the absolute
  // folders an editable install's finder maps its packages to.
  void editable_sources(const fs::path& environment) {
    std::error_code error;
    for (const char* lib : {"lib", "lib64"}) {
      for (fs::directory_iterator versions(environment / lib, error), end; !error && versions != end;
           versions.increment(error)) {
        const fs::path site = versions->path() / "site-packages";
        std::error_code listing;
        for (fs::directory_iterator it(site, listing), stop; !listing && it != stop; it.increment(listing)) {
          const fs::path file = it->path();
          const std::string name = file.filename().string();
          if (name.ends_with(".pth") || name.ends_with(".egg-link")) {
            for (const auto& line : lines_of(file)) {
              if (line.empty() || line.starts_with('#') || line.starts_with("import")) continue;
              const fs::path named{line};
              add((named.is_absolute() ? named : site / named).lexically_normal());
              if (name.ends_with(".egg-link")) break;
            }
          } else if (name.starts_with("__editable__") && name.ends_with(".py")) {
            for (const auto& line : lines_of(file)) {
              for (const auto& path : quoted_absolute_paths(line)) add(path);
            }
          }
        }
      }
      error.clear();
    }
  }

  // What a shell launcher reads besides itself: the files it sources
  // (`source`, `.`) and the .env files it names. A path built from the
  // script's own place ("$(dirname "$0")/.env", "$DIR/.env") is read
  // beside the script; a relative one where the server starts, and beside
  // the script too.
  void sourced_by(const fs::path& launcher) {
    std::error_code error;
    const fs::path real = fs::canonical(launcher, error);
    if (error) return;
    const fs::path folder = real.parent_path();
    for (const auto& line : lines_of(real)) {
      const auto named = words(line);
      for (size_t i = 0; i < named.size(); ++i) {
        std::string word = unquoted(named[i]);
        const bool sources = (word == "source" || word == ".") && i + 1 < named.size() &&
                             (i == 0 || named[i - 1].ends_with(';') || named[i - 1] == "&&" || named[i - 1] == "||" ||
                              named[i - 1] == "then" || named[i - 1] == "do" || named[i - 1] == "-a;");
        if (sources) word = unquoted(named[++i]);
        else if (fs::path(word).filename().string().find(".env") == std::string::npos) continue;
        // "--env-file=.env": the value.
        if (word.starts_with('-') && word.find('=') != std::string::npos) word = word.substr(word.find('=') + 1);
        while (!word.empty() && (word.back() == ';' || word.back() == ')')) word.pop_back();
        if (word.empty()) continue;
        const size_t built = std::max(word.rfind(')') == std::string::npos ? 0 : word.rfind(')') + 1,
                                      word.rfind('}') == std::string::npos ? 0 : word.rfind('}') + 1);
        if (word.find('$') != std::string::npos) {
          // After the last expansion: what follows the script's folder.
          std::string rest = word.substr(built);
          if (built == 0) {
            const size_t slash = word.find('/', word.find('$'));
            rest = slash == std::string::npos ? std::string() : word.substr(slash);
          }
          if (!rest.empty()) add((folder / fs::path(rest).relative_path()).lexically_normal());
          continue;
        }
        if (fs::path(word).is_absolute()) {
          add(fs::path(word).lexically_normal());
          continue;
        }
        add((folder / word).lexically_normal());
        if (auto path = as_read(plan_, word)) add(*path);
      }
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
    if (fs::is_regular_file(*plan.script, error)) {
      loads.code(*plan.script, node_program);
      if (extension_of(*plan.script) == "sh") loads.sourced_by(*plan.script);
    }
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
      const bool shell = std::any_of(named.begin(), named.end(), [](const std::string& word) {
        const std::string name = fs::path(word).filename().string();
        return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
      });
      if (shell) loads.sourced_by(*plan.program);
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
