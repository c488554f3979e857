// Reading the user's git name and address for a run.
#include "skills/git_identity.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/dirs.h"
#include "platform/env.h"

namespace skills::execution {

namespace {

// Settings files are small; a larger one is not a settings file.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a part of the same text without copying, so the result is valid only as long as that
// text is. It also takes off the "\r" of a file with "\r\n" line ends.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A value as git reads it: quotes removed, escapes undone, a comment
// outside quotes ends it, white space outside quotes kept only inside.
std::string value_of(std::string_view raw) {
  std::string out;
  bool quoted = false;
  // With `a b  # c`, `out` grows to `a b` and two spaces (5 characters) while `kept` stays at 3,
  // so the final resize cuts the two spaces.
  size_t kept = 0;  // length up to the last character that was not trailing space outside quotes
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      // A quote fixes everything before it, so the space in `a "b"` stays.
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      // Any other escaped character stands for itself, such as `\"` for a quote.
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      kept = out.size();
      continue;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(c)) && out.empty()) continue;
    out += c;
    if (quoted || !std::isspace(static_cast<unsigned char>(c))) kept = out.size();
  }
  out.resize(kept);
  return out;
}

GitIdentity read_file(const std::filesystem::path& path) {
  std::error_code error;
  // A file that is missing or cannot be examined gives an empty identity and throws nothing. If
  // file_size fails, it returns the largest possible number, which the limit also turns away.
  if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > kMaxSettingsBytes) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_git_identity(text);
}

}  // namespace

// Goes line by line and remembers only whether the current section is `user`. Fields never set
// stay none.
GitIdentity parse_git_identity(std::string_view text) {
  GitIdentity identity;
  bool in_user = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // The whole text between the brackets is compared, so `[user "x"]` is another section and
      // its settings are not taken.
      in_user = lower(trimmed(line.substr(1, close - 1))) == "user";
      // A setting may follow the header on the same line, so the rest of the line goes on to the
      // key handling.
      line = trimmed(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_user) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = lower(trimmed(line.substr(0, equals)));
    std::string value = value_of(line.substr(equals + 1));
    // An empty value, or one with an escaped line break, is passed over and leaves an earlier
    // value standing. Otherwise a later line replaces an earlier one.
    if (value.empty() || value.find('\n') != std::string::npos) continue;
    if (key == "name") identity.name = std::move(value);
    if (key == "email") identity.email = std::move(value);
  }
  return identity;
}

GitIdentity user_git_identity() {
  GitIdentity found;
  std::vector<std::filesystem::path> files;
  const auto home = dirs::home_dir();
  if (home) files.push_back(*home / ".gitconfig");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the default below the home
  // folder is used instead.
  if (auto config = env::get("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    files.push_back(std::filesystem::path(*config) / "git" / "config");
  } else if (home) {
    files.push_back(*home / ".config" / "git" / "config");
  }
  for (const auto& file : files) {
    const GitIdentity identity = read_file(file);
    // The first file that has a field wins, so `.gitconfig` goes before the XDG file, matching
    // git, which reads it later and lets it override. Each field is filled on its own: the name
    // can come from one file and the address from the other.
    if (!found.name) found.name = identity.name;
    if (!found.email) found.email = identity.email;
  }
  return found;
}

}  // namespace skills::execution
