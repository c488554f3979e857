// Reading one built-in manifest text and hashing the manifest table.
#include "skills/builtin_manifests.h"

namespace skills {

// Takes the keys in a fixed order and returns at the first that is missing or mistyped, so a
// caller gets one error, not a half-filled manifest; hashing needs no valid JSON.
Result<BuiltinSkillManifest> parse_builtin_manifest(std::string_view text) {
  auto value = TRY(jsonx::parse(text));
  TRY(jsonx::require_object(value, "BuiltinSkillManifest"));
  BuiltinSkillManifest m;
  m.id = TRY(jsonx::require_string(value, "id"));
  m.name = TRY(jsonx::require_string(value, "name"));
  m.description = TRY(jsonx::require_string(value, "description"));
  m.enabled = TRY(jsonx::require_bool(value, "enabled"));
  m.permissionLevel = TRY(jsonx::require_string(value, "permissionLevel"));
  m.parametersSchema = *TRY(jsonx::require_field(value, "parametersSchema"));
  return m;
}

uint64_t manifest_hash(std::span<const std::string_view> texts) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::string_view text : texts) {
    // unsigned char keeps bytes above 0x7f, as in the Chinese descriptions, from sign-extending
    // into the upper hash bits.
    for (unsigned char byte : text) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

}  // namespace skills
