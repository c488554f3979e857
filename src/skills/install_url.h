// Skill packages from a URL: parsing the address, the marketplace page to
// download rewrite, and a bounded download.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "skills/install_zip.h"

namespace http {
class Client;
}

namespace skills::install {

/// The skills marketplace whose page addresses ("/<owner>/<slug>") are
/// downloaded from its "/api/v1/download?slug=<slug>" address.
inline constexpr std::string_view kMarketplaceHost = "skills.veltrin.app";

/// Bounds of a package download: the address comes from outside, so a peer
/// that never answers or never stops must not hold the install forever.
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kDownloadIdleTimeout{60'000};
inline constexpr std::chrono::milliseconds kDownloadTotalTimeout{600'000};

struct DownloadLimits {
  uint64_t max_bytes = kMaxSkillZipBytes;
  std::chrono::milliseconds connect_timeout = kDownloadConnectTimeout;
  std::chrono::milliseconds idle_timeout = kDownloadIdleTimeout;
  std::chrono::milliseconds total_timeout = kDownloadTotalTimeout;
};

/// The trimmed text parsed as an absolute URL, in normalised form (scheme
/// and host lower-cased, default port dropped, empty path "/"). Fails with
/// the parser's message.
Result<std::string> parse_absolute_url(std::string_view text);

/// Whether a normalised URL's scheme is http or https.
bool is_http_url(std::string_view normalised_url);

/// A marketplace page "/<owner>/<slug>" (owner not user, skills, plugins or
/// publishers) becomes the marketplace's download address for that slug,
/// keeping scheme, user information, host, port and fragment. Any other URL
/// (another host, the download address itself, other paths) is unchanged.
std::string resolve_skill_download_url(std::string_view normalised_url);

/// GETs `url` and answers the body. A status outside 2xx answers
/// "skills.install.downloadFailed" + ": HTTP " + status and reason; a
/// declared length or a body over `limits.max_bytes` answers
/// "skills.install.zipTooLarge" (the body is not read on). Transport
/// failures are the client's text.
Result<std::string> download_skill_zip(const http::Client& client, const std::string& url, bool is_zh,
                                       const DownloadLimits& limits = {});

}  // namespace skills::install
