// The SHA-256 digests that downloaded recogniser archives must match before
// they are unpacked. An archive with no digest here is still fetched, but
// only over verified HTTPS, and the digest of what was unpacked is recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voice::sherpa::download {

/// A file of "<hex digest>  <archive name>" lines (the sha256sum format)
/// whose entries take precedence over the built-in ones: packagers pin
/// archives of their own mirror, tests pin their fixtures.
inline constexpr std::string_view kChecksumFileEnv = "VELTRIN_SHERPA_CHECKSUMS";

/// The expected digest of an archive (lower-case hex), or none when no digest
/// is pinned for it.
std::optional<std::string> expected_sha256(std::string_view archive_name);

}  // namespace voice::sherpa::download
