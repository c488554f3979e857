// Reading "SKILL.md" front matter and body, and "_meta.json".
#include "skills/skill_md.h"

#include "i18n/catalogue.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "platform/text.h"
#include "skills/skill_files.h"

namespace skills::manifest {

namespace {

std::string_view strip_char(std::string_view value, char c) {
  while (!value.empty() && value.front() == c) value.remove_prefix(1);
  while (!value.empty() && value.back() == c) value.remove_suffix(1);
  return value;
}

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

/// The parsed "_meta.json" when it reads and parses; nothing otherwise.
std::optional<json> parsed_meta(const std::filesystem::path& meta_path) {
  auto bytes = files::read_utf8(meta_path);
  if (!bytes.ok()) return std::nullopt;
  auto parsed = jsonx::parse(*bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> meta_string(const std::optional<json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  return jsonx::get_string(*meta, key);
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---";
  if (!text.starts_with(kOpen)) return {std::nullopt, std::string(text)};
  std::string_view rest = text.substr(kOpen.size());
  size_t close = rest.find(kClose);
  if (close == std::string_view::npos) return {std::nullopt, std::string(text)};
  std::string_view body = rest.substr(close + kClose.size());
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return {std::string(rest.substr(0, close)), std::string(body)};
}

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
  std::optional<std::string> found;
  while (!front_matter.empty()) {
    size_t end = front_matter.find('\n');
    std::string_view line = front_matter.substr(0, end);
    front_matter = end == std::string_view::npos ? std::string_view() : front_matter.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || text::trim_view(line.substr(0, colon)) != key) continue;
    std::string_view value = text::trim_view(line.substr(colon + 1));
    found = std::string(strip_char(strip_char(value, '"'), '\''));
  }
  return found;
}

std::string slug_of(std::string_view name) {
  std::string slug;
  bool pending_separator = false;
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = text::decode_at(name, pos);
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (c < 0x80 && is_slug_char(lower)) {
      if (pending_separator && !slug.empty()) slug += '-';
      pending_separator = false;
      slug += lower;
    } else {
      pending_separator = true;
    }
  }
  return slug;
}

Result<InstructionSkillManifest> parse_skill_md(const std::filesystem::path& skill_md,
                                                const std::filesystem::path& meta_path, bool is_zh) {
  auto content = TRY(files::read_utf8(skill_md));
  auto split = split_front_matter(content);
  std::string_view front = split.front_matter ? std::string_view(*split.front_matter) : std::string_view();
  auto name = front_matter_value(front, "name");
  if (!name) return fail(std::string(i18n::lookup(is_zh, "skills.manifest.frontmatterNameMissing")));
  auto description = front_matter_value(front, "description");
  if (!description) return fail(std::string(i18n::lookup(is_zh, "skills.manifest.frontmatterDescriptionMissing")));

  InstructionSkillManifest m;
  m.name = std::move(*name);
  m.description = std::move(*description);
  m.homepage = front_matter_value(front, "homepage");
  std::optional<json> meta;
  if (files::is_regular_file(meta_path)) {
    meta = parsed_meta(meta_path);
    // The raw text is kept as it is; only a file that cannot be read at all fails.
    m.metadata = TRY(files::read_utf8(meta_path));
  } else {
    m.metadata = front_matter_value(front, "metadata");
  }
  std::string slug = meta_string(meta, "slug").value_or(slug_of(m.name));
  if (!meta_string(meta, "slug") && slug.empty()) slug = "instruction_" + ids::new_uuid();
  m.id = "skill_" + slug;
  m.version = meta_string(meta, "version");
  m.instruction_content = text::trim(split.body);
  return m;
}

}  // namespace skills::manifest
