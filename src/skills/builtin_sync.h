// Keeping the built-in rows of `skills` in step with the compiled-in
// manifests, gated so an unchanged installation writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills {

/// The setting that records the last successful built-in rewrite.
inline constexpr std::string_view kBuiltinGateKey = "builtin_skills_app_version";

/// "<version>:<16 lower-case hex digits of the manifest hash>".
std::string builtin_gate_value(std::string_view version, uint64_t manifest_hash);

/// When the stored gate differs from the current one (application version
/// and the hash of `manifests`), writes every manifest in order: inserts a
/// missing row (created/updated at 0), refreshes the row holding the name
/// (whatever its handler type, keeping id, enabled and times), and enables
/// a row the user never toggled (updated_at still 0) when the manifest says
/// enabled. Then stores the gate. The first failing statement or manifest
/// ends the step with its text; the gate is then left unchanged. Needs the
/// caller to hold the connection.
Status sync_builtin_skills(const sqlite::Connection& connection, std::string_view version,
                           std::span<const std::string_view> manifests);

/// As above with the embedded configuration's version and the compiled-in
/// manifests.
Status sync_builtin_skills(const sqlite::Connection& connection);

}  // namespace skills
