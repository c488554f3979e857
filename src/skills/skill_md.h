// The instruction-skill manifest "SKILL.md" (a small front-matter header and
// a Markdown body) with its optional "_meta.json" companion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace skills::manifest {

/// What a "SKILL.md" (and the "_meta.json" beside it) yields.
struct InstructionSkillManifest {
  std::string id;  // "skill_" + slug
  std::string name;
  std::string description;
  std::string instruction_content;  // the body, trimmed
  std::optional<std::string> version;
  std::optional<std::string> homepage;
  std::optional<std::string> metadata;  // raw "_meta.json" text, else front-matter `metadata`
};

/// Front matter and body of a SKILL.md text. A front matter exists only when
/// the text starts with "---\n" and a later "\n---" closes it; otherwise the
/// whole text is the body.
struct FrontMatterSplit {
  std::optional<std::string> front_matter;
  std::string body;
};
FrontMatterSplit split_front_matter(std::string_view text);

/// The value of `key` in a front matter: the last "key: value" line wins;
/// the value is trimmed, then stripped of surrounding double quotes, then of
/// surrounding single quotes.
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);

/// The slug of a name: ASCII letters lower-cased, digits and "_" kept, every
/// other character a separator; runs of separators become one "-" and
/// separators at the ends go. Empty when nothing is left.
std::string slug_of(std::string_view name);

/// Reads SKILL.md (UTF-8) and, when `meta_path` is a regular file, its text
/// and JSON. The id comes from a string `slug` in _meta.json, else from the
/// name's slug, else "instruction_" and a new UUID. Fails with the operating
/// system's text, or the frontmatter catalogue texts when `name` or
/// `description` is missing (empty values pass).
Result<InstructionSkillManifest> parse_skill_md(const std::filesystem::path& skill_md,
                                                const std::filesystem::path& meta_path, bool is_zh);

}  // namespace skills::manifest
