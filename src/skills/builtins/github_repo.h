// GitHub repositories for the web search and web fetch built-ins: finding a
// repository named in a query, the REST API requests, and the labelled lines
// of a summary. Requests go out without any authorisation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

/// The REST API's address; the environment variable replaces it (tests).
inline constexpr std::string_view kGithubApiBaseUrl = "https://api.github.com";
inline constexpr std::string_view kGithubApiBaseUrlEnv = "VELTRIN_GITHUB_API_BASE_URL";
/// The web site's host, as written in queries and page addresses.
inline constexpr std::string_view kGithubWebHost = "github.com";

struct RepoRef {
  std::string owner;
  std::string repo;
};

/// "owner/repo" (leading "https://" and "http://" dropped, pieces after the
/// second ignored, trailing ".git" removed from the repository). Both names
/// non-empty, made only of ASCII letters, digits, "-", "." and "_", and at
/// least one holding a letter; otherwise none.
std::optional<RepoRef> github_repo_reference(std::string_view text);

/// The repository a query names: after "github.com/" when the query holds
/// it (that address alone decides), else the first word, stripped of
/// surrounding brackets, commas and full stops, that is a reference.
std::optional<RepoRef> find_repo_reference(std::string_view query);

/// "<api base>/repos/<owner>/<repo>".
std::string github_repo_api_url(const RepoRef& ref);

/// Adds "Accept: application/vnd.github+json".
void add_github_accept(http::Headers& headers);

/// GETs a REST API address: the parsed JSON of a 2xx answer, or a failure
/// text (the client's text, a network failure text, "HTTP <code>", or
/// "response decode failed" for a body that is no JSON).
Result<json> github_json(const std::string& url, std::chrono::milliseconds connect, std::chrono::milliseconds total,
                         std::string_view user_agent);

/// The labelled line of `key` when `value` is an object whose `key` holds a
/// string that is not blank (shown trimmed); none otherwise.
std::optional<std::string> github_field_line(const json& value, std::string_view key, std::string_view en_label,
                                             std::string_view zh_label, bool is_zh);

}  // namespace skills::builtins
