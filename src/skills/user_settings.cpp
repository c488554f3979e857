// Putting the user's settings into a run's own home.
#include "skills/user_settings.h"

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

// A git value without its quotes and escapes, trimmed.
std::string unquoted(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
      continue;
    }
    out += c;
  }
  return text::trim(out);
}

// A path of a git include as git resolves it for the user.
fs::path include_target(const std::string& value, const fs::path& from, const fs::path& home) {
  if (value.starts_with("~/")) return home / value.substr(2);
  const fs::path path(value);
  return path.is_absolute() ? path : from / path;
}

// An includeIf condition with the user's "~" and the file's "./" made
// absolute: the run's home is another folder.
std::string condition_for_run(std::string condition, const fs::path& from, const fs::path& home) {
  for (std::string_view kind : {"gitdir:", "gitdir/i:"}) {
    if (!condition.starts_with(kind)) continue;
    const std::string pattern = condition.substr(kind.size());
    if (pattern.starts_with("~/")) return std::string(kind) + (home / pattern.substr(2)).string();
    if (pattern.starts_with("./")) return std::string(kind) + (from / pattern.substr(2)).string();
  }
  return condition;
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
        git_settings_for_run(*text, file.parent_path(), home_, [this, depth](const fs::path& included) {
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

std::string git_settings_for_run(std::string_view text, const fs::path& from, const fs::path& home,
                                 const std::function<fs::path(const fs::path&)>& include) {
  std::string out;
  std::string section;  // lower case
  bool skipping = false;
  for_lines(text, [&](std::string_view raw) {
    std::string_view line = text::trim_view(raw);
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return;
      const std::string_view header = text::trim_view(line.substr(1, close - 1));
      const size_t space = header.find_first_of(" \t.");
      section = text::ascii_lower(header.substr(0, space));
      std::string subsection = space == std::string_view::npos ? "" : unquoted(header.substr(space + 1));
      // A credential helper runs a program with the user's stored
      // passwords; an address with a password in it is one.
      skipping = section == "credential" || holds_user_information(header);
      if (skipping) return;
      if (section == "includeif") {
        out += "[includeIf " + quoted(condition_for_run(subsection, from, home)) + "]\n";
      } else {
        out += std::string(line.substr(0, close + 1)) + "\n";
      }
      line = text::trim_view(line.substr(close + 1));
      if (line.empty()) return;
    }
    if (skipping || line.empty() || line.front() == '#' || line.front() == ';') return;
    const size_t equals = line.find('=');
    const std::string key = text::ascii_lower(text::trim_view(line.substr(0, equals)));
    if (key == "extraheader" || key.find("token") != std::string::npos || key.find("password") != std::string::npos) {
      return;
    }
    if ((section == "include" || section == "includeif") && key == "path" && equals != std::string_view::npos) {
      const fs::path copied = include(include_target(unquoted(line.substr(equals + 1)), from, home));
      if (!copied.empty()) out += "\tpath = " + quoted(copied.string()) + "\n";
      return;
    }
    out += "\t" + without_user_information(line) + "\n";
  });
  return out;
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
