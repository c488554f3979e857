// External skills on disk: one folder per skill under the skills root,
// turned into `skills` rows. The caller holds the shared connection's lock.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills {

/// How a package came to be in the skills root: put there by an install
/// command the user gave, or found there by a scan. A folder found on disk
/// may have been planted by anything that can write the folder, so it
/// never runs before the user has looked at it.
enum class Arrival { Installed, FoundOnDisk };

/// Registers the script skill of `folder` from its "skill.json": read,
/// checked (texts in the chosen language), then inserted when id and name
/// are both new (enabled when installed, disabled when found on disk), or
/// refreshed when a non-built-in row has this id and this name (its enabled
/// flag and creation time kept, except that a folder found on disk that
/// takes over a row registered for another folder leaves it disabled). A
/// row that shares only the id or only the name is left alone without an
/// error. Fails with the reader's, a check's, or the database's text.
Status upsert_command_skill(const sqlite::Connection& connection, const std::filesystem::path& folder,
                            const std::filesystem::path& manifest_path, Arrival arrival, bool is_zh);

/// The same for an instruction skill from "SKILL.md" (and "_meta.json"
/// beside it): its id must be an identifier and its description non-blank.
Status upsert_instruction_skill(const sqlite::Connection& connection, const std::filesystem::path& folder,
                                const std::filesystem::path& manifest_path, Arrival arrival, bool is_zh);

/// Creates the skills root when missing, then upserts every first-level
/// folder holding "skill.json" (preferred) or "SKILL.md", in listing order,
/// as found on disk; other entries are skipped. Texts are always Chinese here. The first
/// failing folder ends the scan with its text (folders before it stay
/// written); otherwise answers how many folders were upserted. Never deletes.
Result<int64_t> sync_external_skills(const sqlite::Connection& connection, const std::filesystem::path& data_dir);

}  // namespace skills
