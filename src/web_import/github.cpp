// GitHub README and raw-file retrieval.
#include "web_import/github.h"

#include <glib.h>

#include <vector>

#include "platform/json.h"
#include "platform/text.h"

namespace web_import::extract::github {

namespace {

constexpr std::string_view kAccept = "application/vnd.github+json";
constexpr std::string_view kDefaultBranch = "main";
// Replaces the 0.88 that the text road sets, and stays below the API's value.
constexpr float kRawConfidence = 0.95f;
constexpr float kApiConfidence = 0.98f;

// Expects a leading "/", which is why the scan starts at 1. Empty pieces are dropped, so
// "/owner//repo/" gives "owner" and "repo".
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) pieces.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

std::string without_git_suffix(std::string name) {
  while (text::ends_with(name, ".git")) name.resize(name.size() - 4);
  // The suffix is removed repeatedly, so "repo.git.git" also ends up as "repo".
  return name;
}

/// A branch name placed in a path or query: characters that would end or
/// reshape that part are escaped, "/" stays.
std::string escape_branch(std::string_view branch) {
  // The GLib call takes a null-terminated string, which a view does not promise, hence the copy.
  std::string owned(branch);
  // FALSE has bytes outside ASCII percent-escaped too. "fix/a#1" becomes "fix/a%231"; unescaped,
  // the "#" would start a fragment and cut the URL short. The returned buffer belongs to the
  // caller and is released with g_free, which accepts null.
  char* escaped = g_uri_escape_string(owned.c_str(), "/", FALSE);
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

http::Headers api_headers() { return {{"Accept", std::string(kAccept)}}; }

// Never reports an error: a failed request, a bad status or an unreadable answer all give "main".
// The README request that follows in fetch_readme is the one whose transport failure reaches the
// caller.
std::string default_branch(const CrawlClient& client, const std::string& api_base) {
  auto url = Url::parse(api_base);
  if (!url.ok()) return std::string(kDefaultBranch);
  auto response = client.get(*url, api_headers());
  if (!response.ok() || !response->is_success()) return std::string(kDefaultBranch);
  auto parsed = jsonx::parse(response->body);
  if (!parsed.ok()) return std::string(kDefaultBranch);
  auto branch = jsonx::get_string(*parsed, "default_branch");
  return branch ? *branch : std::string(kDefaultBranch);
}

/// The four optional strings of a README answer; none when a present member
/// has another type or the body is no JSON object.
struct ReadmeAnswer {
  std::optional<std::string> content;
  std::optional<std::string> encoding;
  std::optional<std::string> download_url;
};

std::optional<ReadmeAnswer> read_readme_answer(std::string_view body) {
  auto parsed = jsonx::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  ReadmeAnswer answer;
  // "name" is read for its type alone: a value of the wrong type rejects the answer, but the
  // string is not kept. Each key matches at most one of the assignments below, so the value is
  // moved out no more than once.
  for (std::string_view key : {"content", "name", "encoding", "download_url"}) {
    auto value = jsonx::optional_string(*parsed, key);
    if (!value.ok()) return std::nullopt;
    if (key == "content") answer.content = value.take_value();
    if (key == "encoding") answer.encoding = value.take_value();
    if (key == "download_url") answer.download_url = value.take_value();
  }
  return answer;
}

std::optional<std::string> readme_text(const ReadmeAnswer& answer) {
  if (!answer.content) return std::nullopt;
  // A missing encoding also compares unequal to "base64", so the content is then taken as plain
  // text.
  if (answer.encoding != "base64") return *answer.content;
  std::string compact;
  for (char c : *answer.content) {
    // GitHub wraps its Base64 in line feeds, and decode_base64 accepts no character outside the
    // alphabet and padding, so they have to go first.
    if (c != '\n') compact.push_back(c);
  }
  auto bytes = decode_base64(compact);
  // Content that does not decode to UTF-8 counts as no text, which sends fetch_readme on to the
  // download address.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

html::ExtractedContent api_content(const std::string& text, const std::string& owner, const std::string& repo,
                                   const std::string& branch) {
  html::ExtractedContent content;
  content.markdown = html::tidy_text(text);
  // The lines are views into content.markdown, so the markdown must not change inside this loop.
  for (std::string_view line : html::split_lines(content.markdown)) {
    std::string_view trimmed = text::trim_view(line);
    if (!text::starts_with(trimmed, "# ")) continue;
    // Only one "# " is removed here, unlike in first_heading_title: "# # Intro" gives "# Intro".
    content.title = text::take_chars(text::trim_view(trimmed.substr(2)), html::kMaxTitleChars);
    break;
  }
  if (content.title.empty()) content.title = owner + "/" + repo + " README";
  content.extractor = "github/readme-api";
  content.confidence = kApiConfidence;
  content.diagnostics = {"Fetched README through GitHub API on branch " + branch + "."};
  return content;
}

Result<html::ExtractedContent> raw_fallbacks(const CrawlClient& client, const std::string& owner,
                                             const std::string& repo, const std::string& branch) {
  const std::string& origin = client.settings().github.raw_origin;
  for (std::string_view name : kRawReadmeNames) {
    // Only the branch is escaped, since it may come raw from the API's JSON. Owner and repo from
    // parse_github_url still carry their percent-escapes, and a second pass would turn "%20" into
    // "%2520".
    auto url = Url::parse(origin + "/" + owner + "/" + repo + "/" + escape_branch(branch) + "/" + std::string(name));
    if (!url.ok()) continue;
    auto content = fetch_raw_file(client, *url, "github/readme-raw");
    // The error of a name that fails is dropped and the next one is tried. A blank file also
    // counts as a failure, because fetch_raw_file refuses it.
    if (content.ok()) return content;
  }
  return fail("GitHub README could not be fetched through API or raw URLs.");
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" lands here as well, so padding is valid only where decode_base64 handles it before
  // calling.
  return -1;
}

}  // namespace

// Looks at the path alone; deciding that the host is GitHub is left to the caller.
std::optional<GithubTarget> parse_github_url(const Url& url) {
  const std::string& path = url.path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> pieces = path_pieces(path);
  if (pieces.size() < 2) return std::nullopt;
  std::string owner = pieces[0];
  std::string repo = without_git_suffix(pieces[1]);
  if (pieces.size() == 2) return RepositoryTarget{owner, repo};
  // More than four pieces means at least one piece of file path after the ref, so
  // "/owner/repo/blob/main" gives no target.
  if (pieces.size() > 4 && pieces[2] == "blob") {
    std::string file = pieces[4];
    for (size_t i = 5; i < pieces.size(); ++i) file += "/" + pieces[i];
    // The ref is always a single piece. For "/o/r/blob/fix/x/a.md" it is "fix" and the path is
    // "x/a.md"; blob_raw_url joins them with "/" again, so a branch named "fix/x" still yields the
    // right address.
    return BlobTarget{owner, repo, pieces[3], file};
  }
  return std::nullopt;
}

Result<Url> blob_raw_url(const GithubHosts& hosts, const BlobTarget& blob) {
  return Url::parse(hosts.raw_origin + "/" + blob.owner + "/" + blob.repo + "/" + blob.ref + "/" + blob.path);
}

Result<html::ExtractedContent> fetch_raw_file(const CrawlClient& client, const Url& url, std::string_view extractor) {
  html::FetchedResponse response = TRY(html::fetch_response(client, url));
  if (text::trim_view(response.body).empty()) return fail("Raw GitHub response was empty.");
  html::ExtractedContent content = html::text_content(response);
  content.extractor = std::string(extractor);
  content.confidence = kRawConfidence;
  // The extractor and confidence of the text road are replaced above, but its diagnostic is kept
  // and this one follows it.
  content.diagnostics.push_back("Fetched GitHub content from " + url.serialized() + ".");
  return content;
}

Result<html::ExtractedContent> fetch_readme(const CrawlClient& client, const std::string& owner,
                                            const std::string& repo) {
  const std::string repo_api = client.settings().github.api_origin + "/repos/" + owner + "/" + repo;
  const std::string branch = default_branch(client, repo_api);
  Url readme_url = TRY(Url::parse(repo_api + "/readme?ref=" + escape_branch(branch)));
  // A transport failure ends the call here without trying the raw names; an answer with an error
  // status does go on to them.
  http::Response response = TRY(client.get(readme_url, api_headers()));
  if (!response.is_success()) return raw_fallbacks(client, owner, repo, branch);
  auto answer = read_readme_answer(response.body);
  if (!answer) return raw_fallbacks(client, owner, repo, branch);
  if (auto text = readme_text(*answer)) return api_content(*text, owner, repo, branch);
  if (answer->download_url) {
    auto download = Url::parse(*answer->download_url);
    // Once the download address parses, its outcome is final, failure included. Only an address
    // that does not parse leads to the raw names.
    if (download.ok()) return fetch_raw_file(client, *download, "github/readme-raw");
  }
  return raw_fallbacks(client, owner, repo, branch);
}

std::optional<std::string> decode_base64(std::string_view input) {
  // Empty input passes this test and decodes to an empty string.
  if (input.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(input.size() / 4 * 3);
  for (size_t i = 0; i < input.size(); i += 4) {
    const bool last = i + 4 == input.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = input[i + k];
      // Padding is accepted only as the third or fourth character of the last group. It adds zero
      // bits and is counted, so that the bytes it stands for are not written.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits, read back as three bytes. "TWE=" gives 19, 22, 4 and 0,
    // which is 0x4D6100; with one padding character the first two bytes are written, "Ma".
    const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                          (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace web_import::extract::github
