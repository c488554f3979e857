// Putting the user's settings into a run's own home.
#include "skills/user_settings.h"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "sandbox/user_programs.h"
#include "skills/git_config.h"
#include "skills/git_config_asked.h"

namespace skills::execution {

namespace fs = std::filesystem;

namespace {

// Settings files are small; a larger one is not a settings file.
constexpr uintmax_t kMaxSettingsBytes = 1 << 20;
// Git's include depth, as git bounds it, and the most files copied.
constexpr int kMaxIncludeDepth = 10;
constexpr size_t kMaxGitFiles = 32;

// Words in a key that say its value is a secret, as the registries and
// indexes name them (_authToken, _auth, _password, npmAuthToken,
// password, client-cert with its key, keyfile).
constexpr std::array<std::string_view, 8> kSecretKeyWords = {"auth",   "token",       "password", "passwd",
                                                             "secret", "credential",  "keyfile",  "client-cert"};

std::optional<std::string> read_small(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxSettingsBytes || error) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool write_file(const fs::path& path, std::string_view text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

// Each line of `text`, with its end.
template <typename Each>
void for_lines(std::string_view text, Each each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    each(text.substr(start, end - start));
    start = end;
  }
}

// `text` with the user information of every address taken out
// ("https://user:token@host/" becomes "https://host/").
std::string without_user_information(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const size_t host = scheme + 3;
    size_t end = host;
    while (end < text.size() && text[end] != '/' && text[end] != '"' && text[end] != '\'' && text[end] != ' ' &&
           text[end] != '\n' && text[end] != '\t') {
      ++end;
    }
    const size_t sign = text.substr(host, end - host).rfind('@');
    out.append(text.substr(at, host - at));
    at = sign == std::string_view::npos ? host : host + sign + 1;
  }
  out.append(text.substr(at));
  return out;
}

bool holds_user_information(std::string_view text) { return without_user_information(text) != text; }

// A path of a git setting with "~" and "~user" expanded as git expands
// them ("~" the user's home `home`, "~name" that user's home from the user
// database); none where git could not expand it either, which makes git
// refuse the file.
std::optional<std::string> expanded(const std::string& value, const fs::path& home) {
  if (!value.starts_with('~')) return value;
  const size_t slash = value.find('/');
  const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : value.substr(slash);
  if (user.empty()) return home.string() + rest;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir) + rest;
}

// A path of a git include as git resolves it for the user: expanded, and
// a relative one taken from the folder `from` of the file that names it.
std::optional<fs::path> include_target(const std::string& value, const fs::path& from, const fs::path& home) {
  auto path = expanded(value, home);
  if (!path) return std::nullopt;
  const fs::path target(*path);
  return target.is_absolute() ? target : from / target;
}

// An includeIf condition with "~", "~user" and the file's "./" made
// absolute, as git makes them before matching: the run's home is another
// folder. A "./" is taken from the folder of the file's real path.
std::string condition_for_run(const std::string& condition, const fs::path& real_from, const fs::path& home) {
  for (std::string_view kind : {"gitdir:", "gitdir/i:"}) {
    if (!condition.starts_with(kind)) continue;
    const std::string pattern = condition.substr(kind.size());
    if (pattern.starts_with('~')) {
      if (auto path = expanded(pattern, home)) return std::string(kind) + *path;
    }
    if (pattern.starts_with("./")) return std::string(kind) + (real_from / pattern.substr(2)).string();
  }
  return condition;
}

// A setting whose value gives away a secret: a credential helper runs a
// program with the user's stored passwords, an extra header carries a
// token, and an address with a password in it is one.
bool secret(const git_config::Setting& setting) {
  const std::string& key = setting.key;
  return setting.section == "credential" || holds_user_information(setting.subsection) || key == "extraheader" ||
         key.find("token") != std::string::npos || key.find("password") != std::string::npos;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Copies a git settings file as the run reads it, with what it includes.
class GitCopies {
 public:
  GitCopies(fs::path folder, fs::path home) : folder_(std::move(folder)), home_(std::move(home)) {}

  fs::path copy(const fs::path& file, int depth) {
    if (depth > kMaxIncludeDepth || made_ >= kMaxGitFiles) return {};
    auto text = read_small(file);
    if (!text) return {};
    const fs::path target = folder_ / (std::to_string(made_++) + ".config");
    const std::string rewritten =
        git_settings_for_run(*text, file, home_, [this, depth](const fs::path& included) {
          return copy(included, depth + 1);
        });
    return write_file(target, rewritten) ? target : fs::path();
  }

 private:
  fs::path folder_;
  fs::path home_;
  size_t made_ = 0;
};

}  // namespace

std::string git_settings_for_run(std::string_view text, const fs::path& file, const fs::path& home,
                                 const std::function<fs::path(const fs::path&)>& include) {
  const git_config::Parsed read = git_config::read_as_git_does(text);
  // A file git refuses makes every git command fail by hand; the run
  // goes without it rather than with part of it.
  if (!read.complete) return {};
  const fs::path from = file.parent_path();
  std::error_code error;
  fs::path real_from = fs::weakly_canonical(file, error).parent_path();
  if (error) real_from = from;
  std::vector<git_config::Setting> kept;
  for (git_config::Setting setting : read.settings) {
    if (secret(setting)) continue;
    if (git_config::includes_a_file(setting)) {
      if (!setting.value) continue;
      // git's own installation's files, which a run reads where they are.
      if (setting.value->starts_with("%(prefix)/")) {
        kept.push_back(std::move(setting));
        continue;
      }
      const auto target = include_target(*setting.value, from, home);
      const fs::path copied = target ? include(*target) : fs::path();
      if (copied.empty()) continue;
      setting.value = copied.string();
      if (setting.section == "includeif") setting.subsection = condition_for_run(setting.subsection, real_from, home);
    } else if (setting.value) {
      setting.value = without_user_information(*setting.value);
    }
    kept.push_back(std::move(setting));
  }
  return git_config::write(kept);
}

std::string settings_without_secrets(std::string_view text) {
  std::string out;
  for_lines(text, [&](std::string_view line) {
    const std::string_view trimmed = text::trim_view(line);
    const size_t sign = trimmed.find_first_of("=:");
    if (sign != std::string_view::npos && !trimmed.starts_with("#") && !trimmed.starts_with(";")) {
      // npm's keys name a registry first ("//host/:_authToken"); the word
      // is in the part after its last ':' or in the key itself.
      const size_t equals = trimmed.find('=');
      const std::string key = text::ascii_lower(trimmed.substr(0, equals == std::string_view::npos ? sign : equals));
      for (std::string_view word : kSecretKeyWords) {
        if (key.find(word) != std::string::npos) return;
      }
    }
    out += without_user_information(line);
  });
  return out;
}

Status give_user_settings(const fs::path& run_home, confinement::Rules& rules) {
  const auto home_found = dirs::home_dir();
  if (!home_found) return {};
  std::error_code error;
  const fs::path home = fs::weakly_canonical(*home_found, error);
  if (error) return {};
  fs::path config = home / ".config";
  if (auto set = env::get("XDG_CONFIG_HOME"); set && !set->empty() && set->front() == '/') config = *set;

  // Git: the XDG file, then ~/.gitconfig (git reads them in that order, the
  // later winning), each a copy that includes the copies of what it
  // includes.
  GitCopies git(run_home / ".config" / "veltrin-git", home);
  std::string global;
  for (const fs::path& file : {config / "git" / "config", home / ".gitconfig"}) {
    const fs::path copied = git.copy(file, 0);
    if (!copied.empty()) global += "[include]\n\tpath = " + quoted(copied.string()) + "\n";
  }
  if (!global.empty() && !write_file(run_home / ".gitconfig", global)) {
    return fail("cannot write the run's git settings");
  }

  // Registries and package indexes, without their tokens, where the run's
  // programs look for them in its home.
  const std::pair<fs::path, fs::path> copies[] = {
      {home / ".npmrc", ".npmrc"},
      {home / ".yarnrc", ".yarnrc"},
      {home / ".yarnrc.yml", ".yarnrc.yml"},
      {config / "pip" / "pip.conf", ".config/pip/pip.conf"},
      {home / ".pip" / "pip.conf", ".pip/pip.conf"},
      {config / "uv" / "uv.toml", ".config/uv/uv.toml"},
      {home / ".condarc", ".condarc"},
      {home / ".cargo" / "config.toml", ".cargo/config.toml"},
  };
  for (const auto& [source, target] : copies) {
    if (auto text = read_small(source)) {
      if (!write_file(run_home / target, settings_without_secrets(*text))) {
        return fail("cannot write the run's copy of " + target.string());
      }
    }
  }

  // Folders with no secret in them, read where they are.
  std::vector<std::pair<fs::path, fs::path>> linked = {
      {config / "matplotlib", ".config/matplotlib"},
      {config / "fontconfig", ".config/fontconfig"},
      {home / ".local" / "share" / "fonts", ".local/share/fonts"},
      {home / ".fonts", ".fonts"},
  };
  // The user site-packages of each Python (pip install --user).
  for (const auto& entry : fs::directory_iterator(home / ".local" / "lib", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("python") && entry.is_directory(error)) {
      linked.emplace_back(entry.path(), fs::path(".local/lib") / name);
    }
  }
  std::vector<fs::path> closed;
  for (const auto& folder : rules.closed) closed.push_back(fs::weakly_canonical(folder, error));
  for (const auto& [source, target] : linked) {
    std::error_code missing;
    if (!fs::exists(source, missing)) continue;
    const fs::path real = fs::canonical(source, missing);
    if (missing || !user_programs::why_not_given(real, closed).empty()) continue;
    std::error_code ignored;
    fs::create_directories((run_home / target).parent_path(), ignored);
    fs::create_symlink(real, run_home / target, ignored);
    if (!ignored) rules.readable.push_back(real);
  }
  return {};
}

}  // namespace skills::execution
