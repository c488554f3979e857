// GitHub repository references, REST API requests and summary lines.
#include "skills/builtins/github_repo.h"

#include <vector>

#include "platform/text.h"
#include "skills/builtins/web_request.h"

namespace skills::builtins {

namespace {

// The set holds no slash, percent sign, question mark or white space, which is what lets
// github_repo_api_url join names accepted by github_repo_reference into a path without escaping
// them.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// An empty name passes here, so the caller has to reject it separately.
bool is_plain_name(std::string_view name) {
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Keeps number pairs in ordinary text, such as "24/7" or "3/4", from being taken for a repository.
bool has_ascii_letter(std::string_view name) {
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Repeated suffixes all go: "tool.git.git" becomes "tool". A bare ".git" becomes empty, which
// github_repo_reference then refuses.
std::string strip_git_suffix(std::string name) {
  while (name.ends_with(".git")) name.resize(name.size() - 4);
  return name;
}

// Characters taken off both ends of a query word: brackets, commas and full
// stops, ASCII and full-width.
bool is_word_edge_char(char32_t c) {
  return c == U'(' || c == U')' || c == U',' || c == U'.' || c == U'[' || c == U']' || c == U'\uFF0C' ||
         c == U'\u3002';
}

// Works on decoded characters because the full-width marks take three bytes each in UTF-8. Only
// the ends are cut: "(acme/tool.js)," becomes "acme/tool.js", with the inner full stop kept.
std::string strip_word_edges(std::string_view word) {
  std::u32string chars;
  // decode_at moves pos past the character it read, so the loop has no step of its own.
  for (size_t pos = 0; pos < word.size();) chars.push_back(text::decode_at(word, pos));
  size_t start = 0;
  size_t end = chars.size();
  while (start < end && is_word_edge_char(chars[start])) ++start;
  while (end > start && is_word_edge_char(chars[end - 1])) --end;
  std::string out;
  for (size_t i = start; i < end; ++i) text::append_utf8(out, chars[i]);
  return out;
}

// The query split at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  for (size_t pos = 0; pos < query.size();) {
    char32_t c = text::decode_at(query, pos);
    if (text::is_unicode_whitespace(c)) {
      // The test for an empty word makes a run of several spaces act as one separator. The clear
      // that follows gives the moved-from string a known state again.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    text::append_utf8(current, c);
  }
  // The last word has no white space after it to trigger the push above.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The text from `start` up to the first Unicode white-space character.
std::string_view up_to_whitespace(std::string_view query, size_t start) {
  size_t pos = start;
  while (pos < query.size()) {
    // Decoding moves pos beyond the white-space character, so its start is remembered to leave it
    // out of the result. The result is a view into query and must not outlive that text.
    size_t before = pos;
    if (text::is_unicode_whitespace(text::decode_at(query, pos))) return query.substr(start, before - start);
  }
  return query.substr(start);
}

}  // namespace

std::optional<RepoRef> github_repo_reference(std::string_view text) {
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.starts_with("http://")) text.remove_prefix(7);
  // Without a slash there is no second name. For "acme/tool/issues/5" the owner is "acme", and the
  // repository ends at the next slash, giving "tool".
  size_t first_slash = text.find('/');
  if (first_slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_slash + 1);
  std::string owner = text::trim(text.substr(0, first_slash));
  std::string repo = strip_git_suffix(text::trim(rest.substr(0, rest.find('/'))));
  if (owner.empty() || repo.empty()) return std::nullopt;
  if (!has_ascii_letter(owner) && !has_ascii_letter(repo)) return std::nullopt;
  if (!is_plain_name(owner) || !is_plain_name(repo)) return std::nullopt;
  return RepoRef{std::move(owner), std::move(repo)};
}

std::optional<RepoRef> find_repo_reference(std::string_view query) {
  std::string marker = std::string(kGithubWebHost) + "/";
  // Returns even when no valid reference follows the marker, so the words of the query are then
  // not tried.
  if (size_t found = query.find(marker); found != std::string_view::npos) {
    return github_repo_reference(up_to_whitespace(query, found + marker.size()));
  }
  for (const std::string& word : split_words(query)) {
    std::string stripped = strip_word_edges(word);
    if (stripped.empty()) continue;
    // A word that is no reference is passed over: in "help 24/7 with acme/tool" the pair of
    // numbers fails the letter test and "acme/tool" is returned.
    if (auto ref = github_repo_reference(stripped)) return ref;
  }
  return std::nullopt;
}

std::string github_repo_api_url(const RepoRef& ref) {
  return service_base_url(kGithubApiBaseUrlEnv, kGithubApiBaseUrl) + "/repos/" + ref.owner + "/" + ref.repo;
}

void add_github_accept(http::Headers& headers) { headers.emplace_back("Accept", "application/vnd.github+json"); }

Result<json> github_json(const std::string& url, std::chrono::milliseconds connect, std::chrono::milliseconds total,
                         std::string_view user_agent) {
  http::Headers headers;
  add_github_accept(headers);
  WebClientSettings settings{connect, total, std::string(user_agent)};
  settings.named_by = http::NamedBy::User;  // the API's own address; the model names only the repository
  auto response = TRY(web_get(url, headers, settings));
  // The status is checked before parsing, so an error answer is reported by its code even when its
  // body is valid JSON.
  if (response.status < 200 || response.status > 299) return fail(http_status_failure(response.status));
  auto value = jsonx::parse(response.text);
  if (!value.ok()) return fail("response decode failed");
  return value.take_value();
}

std::optional<std::string> github_field_line(const json& value, std::string_view key, std::string_view en_label,
                                             std::string_view zh_label, bool is_zh) {
  if (!value.is_object()) return std::nullopt;
  auto field = jsonx::get_string(value, key);
  // A missing, non-string or blank field gives no line at all, so a label never stands without a
  // value.
  if (!field || text::is_blank(*field)) return std::nullopt;
  return labelled_line(is_zh, en_label, zh_label, text::trim(*field));
}

}  // namespace skills::builtins
