// GitHub pages read as their content: a repository's README through the
// REST API (raw-file fallbacks), a file page's raw text, and raw-file URLs.
// Host names come from the crawl's settings so tests can point them at
// local servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"
#include "web_import/crawl_client.h"
#include "web_import/fetched.h"
#include "web_import/url.h"

namespace web_import::extract::github {

struct RepositoryTarget {
  std::string owner;
  std::string repo;
};

struct BlobTarget {
  std::string owner;
  std::string repo;
  std::string ref;
  std::string path;
};

using GithubTarget = std::variant<RepositoryTarget, BlobTarget>;

/// Names of the README tried on the raw-file host, in order.
inline constexpr std::string_view kRawReadmeNames[] = {"README.md", "README.mdx", "README.txt", "readme.md"};

/// A repository start page ("/owner/repo", trailing ".git" removed) or a
/// file page ("/owner/repo/blob/ref/path..."); none for anything else.
/// Pieces keep their percent-escapes.
std::optional<GithubTarget> parse_github_url(const Url& url);

/// The raw-file URL of a file page on the configured raw origin; fails with
/// the URL parser's text.
Result<Url> blob_raw_url(const GithubHosts& hosts, const BlobTarget& blob);

/// The repository's README: the default branch (else "main"), the API's
/// README answer, its download address, then the raw names. Fails with the
/// transport text when the README request cannot be made, the raw fetch's
/// error when a download address decided, or "GitHub README could not be
/// fetched through API or raw URLs.".
Result<html::ExtractedContent> fetch_readme(const CrawlClient& client, const std::string& owner,
                                            const std::string& repo);

/// The raw text at `url` with the given extractor and confidence 0.95. Fails
/// with the GET's error or "Raw GitHub response was empty.".
Result<html::ExtractedContent> fetch_raw_file(const CrawlClient& client, const Url& url, std::string_view extractor);

/// Standard Base64 with padding; none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace web_import::extract::github
