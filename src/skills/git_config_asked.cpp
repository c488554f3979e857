// Asking the installed git how it reads a settings file.
#include "skills/git_config_asked.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace skills::git_config {

namespace {

// `git config --list` on text runs nothing; the bound is for a git that
// hangs.
constexpr std::chrono::milliseconds kGitTimeout{5000};
// Answers kept: a user has a few settings files, each read per run.
constexpr size_t kMaxKept = 64;

// One entry of `--list -z`: "section[.subsection].key", then "\n" and the
// value, or no "\n" for a key written alone.
std::optional<Setting> setting_of(std::string_view entry) {
  const size_t newline = entry.find('\n');
  const std::string_view name = entry.substr(0, newline);
  const size_t first = name.find('.');
  const size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= name.size()) return std::nullopt;
  Setting setting;
  setting.section = std::string(name.substr(0, first));
  if (last > first) setting.subsection = std::string(name.substr(first + 1, last - first - 1));
  setting.key = std::string(name.substr(last + 1));
  if (newline != std::string_view::npos) setting.value = std::string(entry.substr(newline + 1));
  return setting;
}

std::optional<Parsed> ask_git(std::string_view text) {
  auto git = process::find_program("git");
  if (!git.ok() || !git->is_absolute()) return std::nullopt;
  // Reading its input, git would follow includes unless told not to (and
  // refuse a relative one): they are the copy's to follow, file by file.
  process::Command command({git->native(), "--no-pager", "config", "--no-includes", "--file", "-", "--list", "-z"});
  // No settings file of the machine's or the user's, no repository found
  // above the root, nothing to page with: git reads its input alone.
  command.clear_env = true;
  command.cwd = "/";
  command.env = {
      {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", "/nonexistent"},
      {"GIT_CEILING_DIRECTORIES", "/"}, {"GIT_PAGER", "cat"}, {"LC_ALL", "C"},
  };
  process::RunOptions options;
  options.stdin_text = std::string(text);
  options.timeout = kGitTimeout;
  options.max_output_bytes = 4 * kMaxFileBytes;
  auto output = process::run(command, options);
  if (!output.ok() || output->timed_out || output->stdout_truncated) return std::nullopt;
  Parsed parsed;
  if (!output->status.success()) {
    // Refused, as every command of the user's git would be refused.
    if (output->status.code.value_or(-1) != 128) return std::nullopt;
    parsed.complete = false;
    return parsed;
  }
  std::string_view listed = output->stdout_bytes;
  while (!listed.empty()) {
    const size_t end = listed.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    auto setting = setting_of(listed.substr(0, end));
    if (!setting) return std::nullopt;
    parsed.settings.push_back(std::move(*setting));
    listed.remove_prefix(end + 1);
  }
  return parsed;
}

}  // namespace

std::optional<Parsed> read_by_git(std::string_view text) {
  static std::mutex mutex;
  static std::map<std::string, Parsed, std::less<>> kept;
  {
    std::lock_guard lock(mutex);
    if (auto found = kept.find(text); found != kept.end()) return found->second;
  }
  auto parsed = ask_git(text);
  if (!parsed) return std::nullopt;
  std::lock_guard lock(mutex);
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(std::string(text), *parsed);
  return parsed;
}

Parsed read_as_git_does(std::string_view text) {
  if (auto asked = read_by_git(text)) return std::move(*asked);
  return parse(text);
}

}  // namespace skills::git_config
