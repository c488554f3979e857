// The release manifest reader and version comparison.
#include "maintenance/update_manifest.h"

#include <cctype>

#include "platform/json.h"
#include "platform/text.h"

namespace update {

namespace {

Result<UpdatePlatformAsset> read_asset(const json& value) {
  TRY(jsonx::require_object(value, "UpdatePlatformAsset"));
  UpdatePlatformAsset asset;
  asset.url = TRY(jsonx::require_string(value, "url"));
  asset.sha256 = TRY(jsonx::require_string(value, "sha256"));
  auto size = value.find("size");
  if (size != value.end()) {
    // The integer test comes first so that a number with a fraction part, such as 1024.0, is
    // refused and not converted. An explicit null is refused as well; only a missing key leaves
    // the size at 0.
    auto number = size->is_number_integer() ? jsonx::as_uint64(*size) : std::nullopt;
    if (!number) return jsonx::invalid_field_type("size", *size, "an unsigned 64-bit integer");
    asset.size = *number;
  }
  return asset;
}

Result<std::string> read_tag(const json& manifest) {
  auto tag = manifest.find("tag");
  // Only a missing key gives the empty text. A null tag goes on to the text check, whereas notes
  // may be null.
  if (tag == manifest.end()) return std::string();
  return jsonx::expect_string(*tag, "tag");
}

Result<std::optional<std::string>> read_notes(const json& manifest) {
  return jsonx::optional_string(manifest, "notes");
}

Result<std::map<std::string, UpdatePlatformAsset, std::less<>>> read_platforms(const json& manifest) {
  const json* platforms = TRY(jsonx::require_field(manifest, "platforms"));
  if (!platforms->is_object()) return jsonx::invalid_field_type("platforms", *platforms, "a map");
  std::map<std::string, UpdatePlatformAsset, std::less<>> out;
  // Each entry is read strictly, including those for other platforms, so one malformed entry fails
  // the whole manifest.
  for (const auto& [key, value] : platforms->items()) out.emplace(key, TRY(read_asset(value)));
  return out;
}

/// A whole piece of digits (a leading "+" allowed) as an unsigned 32-bit value.
std::optional<uint32_t> whole_u32(std::string_view piece) {
  // Drops one sign only: "++1" fails at the second plus, and a lone "+" is empty and gives
  // nothing.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays below 42949672960 and cannot wrap.
    // 4294967295 passes, 4294967296 does not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

/// The leading digits of a piece ("10rc1" gives 10) as an unsigned 32-bit value.
std::optional<uint32_t> leading_u32(std::string_view piece) {
  size_t digits = 0;
  while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
  // A sign is not a digit, so "1.2.+3" is refused although "1.+2.3" parses.
  if (digits == 0) return std::nullopt;
  return whole_u32(piece.substr(0, digits));
}

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view body) {
  json document = TRY(jsonx::parse_unique_keys(body));
  TRY(jsonx::require_object(document, "UpdateManifest"));
  UpdateManifest manifest;
  // Only required to be text here. A version that does not parse still gives a valid manifest, and
  // is_newer later treats it as not newer.
  manifest.version = TRY(jsonx::require_string(document, "version"));
  manifest.tag = TRY(read_tag(document));
  manifest.notes = TRY(read_notes(document));
  manifest.platforms = TRY(read_platforms(document));
  return manifest;
}

std::optional<VersionTriple> parse_version(std::string_view version) {
  std::string_view rest = text::trim_view(version);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    pieces[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  auto major = whole_u32(pieces[0]);
  auto minor = whole_u32(pieces[1]);
  auto patch = leading_u32(pieces[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return VersionTriple{*major, *minor, *patch};
}

bool is_newer(std::string_view latest, std::string_view current) {
  auto latest_triple = parse_version(latest);
  auto current_triple = parse_version(current);
  // Triples compare as numbers, major first, so 1.10.0 is newer than 1.9.9. Suffixes do not count:
  // "1.2.3-beta" and "1.2.3" are equal, and neither is newer.
  return latest_triple && current_triple && *latest_triple > *current_triple;
}

}  // namespace update
