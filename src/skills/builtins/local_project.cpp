// The local project summary of the web search built-in.
#include "skills/builtins/local_project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/launch_folder.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shown_url.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "sandbox/user_programs.h"
#include "sessions/workspace.h"
#include "skills/builtins/web_request.h"
#include "skills/confined_run.h"

namespace skills::builtins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadmeNames[] = {"README.md", "README.MD", "readme.md"};
// The search path git gets when the program has none.
constexpr std::string_view kGitSearchPath = "/usr/local/bin:/usr/bin:/bin";
// Output kept from one git command: a remote and a commit line are short,
// and a program a repository starts may print without end.
constexpr size_t kMaxGitOutputBytes = 64 * 1024;

// A project folder held open. The program may run inside a workspace,
// where a tool's child can plant a README that is a link to a key file, or
// a pipe that would hold the read for ever: its files are opened below the
// folder's descriptor, never through a link, and read only when regular.
struct ProjectFolder {
  fs::path path;
  process::UniqueFd fd;
};

// Whether `relative` names something below the folder, reached through no
// link.
bool entry_exists(const ProjectFolder& folder, std::string_view relative) {
  return beneath::open(folder.fd.get(), relative, O_PATH).ok();
}

// The file as UTF-8 text; none when it cannot be read, is no regular file or
// is no valid UTF-8.
std::optional<std::string> read_utf8_file(const ProjectFolder& folder, std::string_view relative) {
  beneath::Opened opened = beneath::open(folder.fd.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return std::nullopt;
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(opened.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool is_project(const ProjectFolder& folder) {
  return entry_exists(folder, "package.json") || entry_exists(folder, kShellManifestPath);
}

// The nearest folder at or above `start` that is a project, each parent
// reached through the descriptor of the folder below it.
std::optional<ProjectFolder> find_project(fs::path start) {
  if (!start.has_filename()) start = start.parent_path();  // "/p/" is "/p"
  ProjectFolder folder{start, process::UniqueFd(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))};
  if (!folder.fd.valid()) return std::nullopt;
  while (true) {
    if (is_project(folder)) return folder;
    fs::path parent_path = folder.path.parent_path();
    if (parent_path.empty() || parent_path == folder.path) return std::nullopt;
    process::UniqueFd parent(::openat(folder.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::nullopt;
    folder = ProjectFolder{std::move(parent_path), std::move(parent)};
  }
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

std::optional<std::string> package_line(const ProjectFolder& folder) {
  auto contents = read_utf8_file(folder, "package.json");
  if (!contents) return std::nullopt;
  auto parsed = jsonx::parse(*contents);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  std::string name = jsonx::get_string(*parsed, "name").value_or("");
  std::string version = jsonx::get_string(*parsed, "version").value_or("");
  if (name.empty() && version.empty()) return std::nullopt;
  return "package.json: name=" + name + " version=" + version;
}

std::optional<std::string> manifest_line(const ProjectFolder& folder) {
  auto contents = read_utf8_file(folder, kShellManifestPath);
  if (!contents) contents = read_utf8_file(folder, kShellManifestName);
  if (!contents) return std::nullopt;
  std::string name = toml_key_value(*contents, "name").value_or("");
  std::string version = toml_key_value(*contents, "version").value_or("");
  if (name.empty() && version.empty()) return std::nullopt;
  return std::string(kShellManifestName) + ": name=" + name + " version=" + version;
}

// Where the repository of a project folder lies, found by looking for a
// ".git" entry (folder, file or link alike, as git counts it) from the folder
// upwards, each parent reached through the descriptor below it.
struct GitPlace {
  enum class Kind { None, Here, Above } kind = Kind::None;
  fs::path top;              // with Above: the folder that holds ".git"
  process::UniqueFd top_fd;  // with Above: that folder, held open
};

GitPlace find_git(const ProjectFolder& folder) {
  fs::path path = folder.path;
  process::UniqueFd fd(::openat(folder.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (bool here = true; fd.valid(); here = false) {
    struct stat info {};
    if (::fstatat(fd.get(), ".git", &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (here) return GitPlace{GitPlace::Kind::Here, {}, {}};
      return GitPlace{GitPlace::Kind::Above, path, std::move(fd)};
    }
    fs::path parent_path = path.parent_path();
    if (parent_path.empty() || parent_path == path) break;
    fd = process::UniqueFd(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = std::move(parent_path);
  }
  return {};
}

// Whether `path` still names the folder held open: the confinement and the
// working folder are given by name, and a name inside a workspace can be
// swapped for a link meanwhile.
bool still_names(const ProjectFolder& folder) {
  struct stat held {}, named {};
  return ::fstat(folder.fd.get(), &held) == 0 && ::lstat(folder.path.c_str(), &named) == 0 &&
         S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Trimmed standard output of a git command that exited with 0; none when it
// did not start, failed, ran out of time or printed nothing.
//
// The folder may be a workspace that a tool's child wrote to, and a
// repository's own configuration can make git start programs in many ways
// (signature checkers, file-system monitors, pagers, included files, a ".git"
// file naming another folder). No list of settings to switch off closes them
// all, so git runs confined like the restricted shell: it may read the
// repository (the project folder, or the folder above it where the
// repository starts, held open since it was found) and nothing else outside
// the system folders, write only its run's temporary folder, and use no
// network. Whatever the repository starts runs inside that boundary. Its
// environment is clean as well: no system or user configuration (HOME
// points at the run's folder), no prompt, no pager, and no search for a
// repository above the repository's own top, which it may not read. The
// pager and file-system monitor stay switched off only because reading a
// remote and one log line needs neither. Where the git the search path
// finds is the user's own and the run could not be given it, `withheld`
// gets it in words, so the summary says why it has no git lines.
std::optional<std::string> git_output(const ProjectFolder& folder, const GitPlace& place,
                                      const skills::execution::Reach& reach, std::vector<std::string> arguments,
                                      const LocalProjectLimits& limits, std::optional<std::string>& withheld) {
  process::Command command(std::move(arguments));
  command.argv.insert(command.argv.begin(), {"git", "--no-pager", "-c", "core.fsmonitor=false"});
  command.cwd = folder.path;
  command.clear_env = true;
  auto confined = skills::execution::ConfinedRun::prepare(command, reach, false);
  if (!confined.ok()) return std::nullopt;
  const std::string home = confined->temp_dir().native();
  const bool above = place.kind == GitPlace::Kind::Above;
  const fs::path& top = above ? place.top : folder.path;
  const fs::path ceiling = top.has_parent_path() ? top.parent_path() : top;
  command.env.insert(command.env.end(), {
      {"PATH", env::get("PATH").value_or(std::string(kGitSearchPath))},
      {"HOME", home},
      {"XDG_CONFIG_HOME", home},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_PAGER", "cat"},
      {"PAGER", "cat"},
      {"GIT_CEILING_DIRECTORIES", ceiling.native()},
      // In the run's own root the project folder and the repository's
      // folder are mounts of their own, and git stops looking for the
      // repository where a mount starts; the ceiling bounds the search.
      {"GIT_DISCOVERY_ACROSS_FILESYSTEM", "1"},
  });
  if (!still_names(folder)) return std::nullopt;
  process::RunOptions options;
  options.stdin_text = std::string();
  options.timeout = limits.gitTimeout;
  options.max_output_bytes = kMaxGitOutputBytes;
  auto output = process::run(command, options);
  if (!output.ok() || output->timed_out || !output->status.success()) {
    if (const auto& users = confined->started_withheld()) withheld = user_programs::in_words(*users);
    return std::nullopt;
  }
  std::string trimmed = text::trim(text::to_valid_utf8(output->stdout_bytes));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Whether `path` is, holds or lies in a folder no program started for the
// summary may read (the program's data folder).
bool touches_closed(const fs::path& path) {
  auto data_dir = sessions::program_data_dir();
  if (!data_dir) return false;
  std::error_code error;
  const fs::path closed = fs::weakly_canonical(*data_dir, error);
  if (error) return false;
  const fs::path here = fs::weakly_canonical(path, error);
  if (error) return true;
  return paths::contains(here, closed) || paths::contains(closed, here);
}

// What the confined git may read, with the descriptors it is laid on.
struct GitReach {
  skills::execution::Reach reach;
  process::UniqueFd git_dir;
  // Set when the repository holds the data folder and git can be given
  // no part of it to read on its own.
  bool refused = false;
  // Whether git was given only part of the repository.
  bool narrowed = false;
};

// The repository, where it starts (the project folder, or the folder above
// it held since it was found), whole. Where that folder holds the data
// folder (a repository at the top of the home folder keeps the user's
// settings files), granting it would either open the data folder or, since
// a readable folder holding a closed one is left out, leave git nothing to
// read: git gets the repository's own folder ("<top>/.git", the
// configuration, references and objects that a remote and a commit line
// come from) and the project folder it works in, and the rest of the tree,
// the data folder among it, stays out of its run in both modes (no such
// path in the run's own root; no rule granting it to the kernel). A ".git"
// that is a file or a link names its folder elsewhere; that is not followed.
GitReach git_reach(const ProjectFolder& folder, const GitPlace& place) {
  GitReach git;
  const bool above = place.kind == GitPlace::Kind::Above;
  const fs::path& top = above ? place.top : folder.path;
  if (!touches_closed(top)) {
    if (above) {
      git.reach.readable_held.push_back({place.top_fd.get(), place.top});
    } else {
      git.reach.readable.push_back(folder.path);
    }
    return git;
  }
  git.narrowed = true;
  const int top_fd = above ? place.top_fd.get() : folder.fd.get();
  git.git_dir = process::UniqueFd(::openat(top_fd, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git.git_dir.valid() || touches_closed(top / ".git")) {
    git.refused = true;
    return git;
  }
  git.reach.readable_held.push_back({git.git_dir.get(), top / ".git"});
  if (!touches_closed(folder.path)) git.reach.readable_held.push_back({folder.fd.get(), folder.path});
  return git;
}

std::optional<std::string> git_section(const ProjectFolder& folder, bool is_zh, const LocalProjectLimits& limits) {
  GitPlace place = find_git(folder);
  if (place.kind == GitPlace::Kind::None) return std::nullopt;
  // Where nothing can be confined, git does not run at all: reading the
  // repository would run whatever its configuration names, unconfined.
  if (!confinement::available()) return std::string(i18n::lookup(is_zh, "skills.localProject.gitUnconfined"));
  const GitReach git = git_reach(folder, place);
  const fs::path& top = place.kind == GitPlace::Kind::Above ? place.top : folder.path;
  const std::string refused = i18n::format_with_text(is_zh, "skills.localProject.gitHoldsDataFolder", "path",
                                                     paths::display(top));
  if (git.refused) return refused;
  std::optional<std::string> withheld;
  auto remote = git_output(folder, place, git.reach, {"remote", "get-url", "origin"}, limits, withheld);
  auto latest = git_output(folder, place, git.reach, {"log", "-1", "--format=%h %cs %s"}, limits, withheld);
  if (!remote && !latest) {
    if (withheld) return i18n::format_with_text(is_zh, "skills.localProject.gitWithheld", "program", *withheld);
    return git.narrowed ? std::optional<std::string>(refused) : std::nullopt;
  }
  // A clone made with a token keeps it in the remote; the summary reaches
  // the model and, through its reply, whoever wrote on a channel.
  if (remote) remote = http::address_without_credentials(*remote);
  std::string section = "Git";
  if (remote) section += "\n  remote: " + *remote;
  if (latest) section += "\n  latest commit: " + *latest;
  return section;
}

std::optional<std::string> readme_section(const ProjectFolder& folder, bool is_zh) {
  for (std::string_view name : kReadmeNames) {
    if (!entry_exists(folder, name)) continue;
    auto contents = read_utf8_file(folder, name);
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
  auto folder = find_project(start);
  if (!folder) return std::nullopt;
  return folder->path;
}

std::optional<std::string> local_project_summary_from(const fs::path& start, std::string_view query, bool is_zh,
                                                      const LocalProjectLimits& limits) {
  auto folder = find_project(start);
  if (!folder) return std::nullopt;
  std::vector<std::string> elements = {
      pick_text(is_zh, "Status", "状态") + ": ok",
      labelled_line(is_zh, "Search provider", "搜索来源", "Local project"),
      labelled_line(is_zh, "Query", "搜索词", query),
      labelled_line(is_zh, "Project path", "项目路径", paths::display(folder->path)),
  };
  for (auto element : {package_line(*folder), manifest_line(*folder), git_section(*folder, is_zh, limits),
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
  // The folder the user started the program in: the process itself works in
  // a folder of its own since (platform/launch_folder.h).
  auto launched = launch_folder::get();
  if (!launched) return std::nullopt;
  return local_project_summary_from(*launched, query, is_zh);
}

}  // namespace skills::builtins
