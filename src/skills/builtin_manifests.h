// The built-in skill manifests as compiled-in JSON texts, and how one text
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills {

inline constexpr size_t kBuiltinSkillCount = 15;

/// The manifest texts in table order (the order of the hash and of the
/// database writes). Constant data of program lifetime.
std::span<const std::string_view> builtin_manifests();

/// One built-in manifest; all six keys are required, others are ignored.
struct BuiltinSkillManifest {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string permissionLevel;
  json parametersSchema;
};

/// Parses one manifest text; fails with the JSON reader's text.
Result<BuiltinSkillManifest> parse_builtin_manifest(std::string_view text);

/// 64-bit FNV-1a over the bytes of every text in order, nothing between them.
uint64_t manifest_hash(std::span<const std::string_view> texts);

}  // namespace skills
