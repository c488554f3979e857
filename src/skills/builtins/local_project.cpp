// The local project summary of the web search built-in.
#include "skills/builtins/local_project.h"

#include <fstream>
#include <iterator>

#include "platform/json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadmeNames[] = {"README.md", "README.MD", "readme.md"};

// Status readable, links followed: a dangling link does not count.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The file as UTF-8 text; none when it cannot be read or is no valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The lines of a text split at "\n", a trailing "\r" removed from each.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> package_line(const fs::path& folder) {
  auto contents = read_utf8_file(folder / "package.json");
  if (!contents) return std::nullopt;
  auto parsed = jsonx::parse(*contents);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  std::string name = jsonx::get_string(*parsed, "name").value_or("");
  std::string version = jsonx::get_string(*parsed, "version").value_or("");
  if (name.empty() && version.empty()) return std::nullopt;
  return "package.json: name=" + name + " version=" + version;
}

std::optional<std::string> manifest_line(const fs::path& folder) {
  auto contents = read_utf8_file(folder / kShellManifestPath);
  if (!contents) contents = read_utf8_file(folder / kShellManifestName);
  if (!contents) return std::nullopt;
  std::string name = toml_key_value(*contents, "name").value_or("");
  std::string version = toml_key_value(*contents, "version").value_or("");
  if (name.empty() && version.empty()) return std::nullopt;
  return std::string(kShellManifestName) + ": name=" + name + " version=" + version;
}

// Trimmed standard output of a git command that exited with 0; none when it
// did not start, failed or printed nothing.
std::optional<std::string> git_output(const fs::path& folder, std::vector<std::string> arguments) {
  process::Command command(std::move(arguments));
  command.argv.insert(command.argv.begin(), "git");
  command.cwd = folder;
  process::RunOptions options;
  options.stdin_text = std::string();
  auto output = process::run(command, options);
  if (!output.ok() || !output->status.success()) return std::nullopt;
  std::string trimmed = text::trim(text::to_valid_utf8(output->stdout_bytes));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> git_section(const fs::path& folder) {
  auto remote = git_output(folder, {"remote", "get-url", "origin"});
  auto latest = git_output(folder, {"log", "-1", "--format=%h %cs %s"});
  if (!remote && !latest) return std::nullopt;
  std::string section = "Git";
  if (remote) section += "\n  remote: " + *remote;
  if (latest) section += "\n  latest commit: " + *latest;
  return section;
}

std::optional<std::string> readme_section(const fs::path& folder, bool is_zh) {
  for (std::string_view name : kReadmeNames) {
    fs::path file = folder / name;
    if (!entry_exists(file)) continue;
    auto contents = read_utf8_file(file);
    if (!contents) return std::nullopt;  // the first README found decides
    std::vector<std::string> lines = readme_excerpt_lines(*contents);
    if (lines.empty()) return std::nullopt;
    std::string section = pick_text(is_zh, "README excerpt", "README 摘要") + ":";
    for (const std::string& line : lines) section += "\n" + line;
    return section;
  }
  return std::nullopt;
}

}  // namespace

bool mentions_local_project(std::string_view lowered_query) {
  for (std::string_view phrase : {kProductPackageName, std::string_view("当前项目"), std::string_view("本项目"),
                                  std::string_view("local project"), std::string_view("current project")}) {
    if (lowered_query.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> toml_key_value(std::string_view text, std::string_view key) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = text::trim_view(raw);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (text::trim_view(line.substr(0, equals)) != key) continue;
    std::string_view value = text::trim_view(line.substr(equals + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> readme_excerpt_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view raw : split_lines(text)) {
    if (lines.size() >= kReadmeExcerptLines) break;
    std::string_view line = text::trim_view(raw);
    if (line.empty() || line.starts_with('#')) continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::optional<fs::path> find_project_folder(const fs::path& start) {
  fs::path folder = start;
  while (true) {
    if (entry_exists(folder / "package.json") || entry_exists(folder / kShellManifestPath)) return folder;
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
}

std::optional<std::string> local_project_summary_from(const fs::path& start, std::string_view query, bool is_zh) {
  auto folder = find_project_folder(start);
  if (!folder) return std::nullopt;
  std::vector<std::string> elements = {
      pick_text(is_zh, "Status", "状态") + ": ok",
      labelled_line(is_zh, "Search provider", "搜索来源", "Local project"),
      labelled_line(is_zh, "Query", "搜索词", query),
      labelled_line(is_zh, "Project path", "项目路径", paths::display(*folder)),
  };
  for (auto element : {package_line(*folder), manifest_line(*folder), git_section(*folder),
                       readme_section(*folder, is_zh)}) {
    if (element) elements.push_back(std::move(*element));
  }
  std::string summary;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) summary.push_back('\n');
    summary += elements[i];
  }
  return summary;
}

std::optional<std::string> local_project_summary(std::string_view query, bool is_zh) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return local_project_summary_from(cwd, query, is_zh);
}

}  // namespace skills::builtins
