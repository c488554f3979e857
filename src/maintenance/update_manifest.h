// The release manifest that the download server publishes, its strict
// reader, and the version triples that decide whether a release is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace update {

/// The only platform whose package this program installs.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdatePlatformAsset {
  std::string url;
  std::string sha256;
  uint64_t size = 0;  // 0 when the manifest does not give it
};

struct UpdateManifest {
  std::string version;
  std::string tag;  // empty when absent
  std::optional<std::string> notes;
  std::map<std::string, UpdatePlatformAsset, std::less<>> platforms;
};

/// Reads a manifest body. It must be one JSON object (white space around it
/// allowed) with a text `version` and an object `platforms` whose values
/// each hold text `url` and `sha256` and optionally an unsigned `size`;
/// `tag` may be absent or a text, `notes` absent, null or a text. Unknown
/// keys are skipped. Fails with the reader's text for a syntax error, a
/// repeated key, a missing field or a value of the wrong type.
Result<UpdateManifest> parse_manifest(std::string_view body);

struct VersionTriple {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

/// Reads "1.2.3" after trimming white space and dropping every leading
/// lower-case "v". Major and minor must be whole unsigned 32-bit numbers (a
/// leading "+" allowed); of the patch only its leading digits count
/// ("3-beta" is 3). Pieces past the third are ignored. Nothing for fewer than
/// three pieces or any other form.
std::optional<VersionTriple> parse_version(std::string_view text);

/// True only when both texts parse and `latest` is the greater triple.
bool is_newer(std::string_view latest, std::string_view current);

}  // namespace update
