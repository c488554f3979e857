// Reading a command line for the programs it starts by name.
#include "skills/names_started.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

namespace skills::execution {

namespace {

// Enough for a text a model wrote; a longer one is still read this far.
constexpr size_t kMaxNames = 256;
// A "#!" line longer than this is not one the kernel reads either.
constexpr size_t kMaxShebangBytes = 256;

// The shells whose -c takes a command text, as POSIX sh's does.
bool is_shell(std::string_view name) {
  for (std::string_view known : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh"}) {
    if (name == known) return true;
  }
  return false;
}

void add(std::vector<std::string>& names, std::string_view word) {
  if (word.empty() || names.size() >= kMaxNames) return;
  // A path is not looked up; an assignment, an option or a variable is
  // not a program's name.
  if (word.find_first_of("/=$") != std::string_view::npos || word.front() == '-') return;
  if (std::find(names.begin(), names.end(), word) == names.end()) names.emplace_back(word);
}

// The words of a shell's text, split at blanks, quotes and operators.
void add_words(std::vector<std::string>& names, std::string_view text) {
  constexpr std::string_view kBreaks = " \t\n\r;&|()<>{}`'\"!";
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of(kBreaks, start), text.size());
    add(names, text.substr(start, end - start));
    start = end + 1;
  }
}

// The name `env` runs among `args` (what follows env): the first operand
// after options and assignments.
void add_env_operand(std::vector<std::string>& names, const std::vector<std::string>& args, size_t from) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) add(names, args[i + 1]);
      return;
    }
    // -S splits its value into words; its first is the program.
    if (arg == "-S" || arg == "--split-string") continue;
    if (arg.starts_with("-") || arg.find('=') != std::string::npos) continue;
    add(names, arg.substr(0, arg.find(' ')));
    return;
  }
}

std::vector<std::string> split_blanks(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    if (end > start) words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::vector<std::string> names_started(const std::vector<std::string>& argv, const std::filesystem::path& program) {
  std::vector<std::string> names;
  if (argv.empty()) return names;
  const std::string first = std::filesystem::path(argv.front()).filename().string();
  if (first == "env") add_env_operand(names, argv, 1);
  if (is_shell(first)) {
    // Options first (-e, -ec, -o name); a cluster holding c makes the
    // first operand the command text.
    bool text_follows = false;
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "--" || arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) {
        if (text_follows && arg != "--") add_words(names, arg);
        if (text_follows && arg == "--" && i + 1 < argv.size()) add_words(names, argv[i + 1]);
        break;
      }
      if (arg.starts_with("--")) continue;
      if (arg == "-o" || arg == "+o" || arg == "-O" || arg == "+O") {
        ++i;
        continue;
      }
      if (arg[0] == '-' && arg.find('c') != std::string::npos) text_follows = true;
    }
  }
  // A script run as the program: the kernel starts what its "#!" line
  // names, and env there looks its program up on the search path.
  std::error_code error;
  if (!program.empty() && std::filesystem::is_regular_file(program, error)) {
    std::ifstream in(program, std::ios::binary);
    std::string line(kMaxShebangBytes, '\0');
    in.read(line.data(), static_cast<std::streamsize>(line.size()));
    line.resize(static_cast<size_t>(in.gcount()));
    if (line.starts_with("#!")) {
      const size_t newline = line.find('\n');
      line = line.substr(2, newline == std::string::npos ? std::string::npos : newline - 2);
      const auto words = split_blanks(line);
      if (!words.empty() && std::filesystem::path(words.front()).filename() == "env") add_env_operand(names, words, 1);
    }
  }
  return names;
}

}  // namespace skills::execution
