// The folder installation shared by all three install commands.
#include "skills/install_folder.h"

#include <fcntl.h>

#include <system_error>

#include "i18n/catalogue.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skills/external_sync.h"
#include "skills/skill_files.h"
#include "skills/skill_json.h"
#include "skills/skill_md.h"
#include "skills/skills_root.h"
#include "skills/workspace_repositories.h"

namespace skills::install {

namespace {

namespace fs = std::filesystem;

// An installation reads the package's name from its manifest, derives the target folder from it,
// copies the package there and registers the copy. The name is settled before anything is written,
// so a package with a bad manifest leaves no folder behind. Reading the name and registering both
// look for skill.json before SKILL.md and must keep the same order, or a package holding both
// would be named by one manifest and registered by the other.
bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error catalogue_text(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

/// The skill name a package will be installed under, after its manifest
/// passed the same checks the registration will run.
Result<std::string> package_skill_name(const fs::path& source, bool is_zh) {
  // A skill.json that is present decides alone: if it fails its checks, the error is returned and
  // SKILL.md is not tried.
  if (auto json_path = source / "skill.json"; files::is_regular_file(json_path)) {
    auto m = TRY(manifest::read_skill_json(json_path));
    TRY(manifest::validate_skill_json(m, source, is_zh));
    return m.name;
  }
  if (auto md_path = source / "SKILL.md"; files::is_regular_file(md_path)) {
    auto m = TRY(manifest::parse_skill_md(md_path, source / "_meta.json", is_zh));
    if (!manifest::is_identifier(m.id)) {
      return fail(i18n::format_with_text(is_zh, "skills.manifest.identifierInvalid", "field", "id"));
    }
    // The view points into m.id, so the result is copied out before m goes. Repeated prefixes all
    // go: "skill_skill_pdf" becomes "pdf".
    std::string_view name = m.id;
    while (name.starts_with("skill_")) name.remove_prefix(6);
    return std::string(name);
  }
  return catalogue_text(is_zh, "skills.install.noManifestSelected");
}

}  // namespace

// Works by character, not by byte: decode_at moves pos past the whole character, so a two-byte "é"
// gives one "_". "my skill.v2" becomes "my_skill_v2". Different names can share a folder ("a b"
// and "a_b"); the second to arrive is then refused as already installed.
std::string install_folder_name(std::string_view skill_name) {
  std::string out;
  size_t pos = 0;
  while (pos < skill_name.size()) {
    char32_t c = text::decode_at(skill_name, pos);
    out += is_name_char(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

Status install_from_folder(const sqlite::Connection& connection, const fs::path& data_dir, const fs::path& source,
                           bool is_zh) {
  // Links in the picked path are resolved here so that the comparison with the target below
  // compares real places, not spellings.
  auto canonical = files::canonical(source);
  if (!canonical.ok()) {
    return fail(std::string(i18n::lookup(is_zh, "skills.install.readDirFailed")) + ": " + canonical.error());
  }
  if (!files::is_directory(*canonical)) return catalogue_text(is_zh, "skills.install.chooseFolder");
  const std::string skill_name = TRY(package_skill_name(*canonical, is_zh));
  const fs::path root = skills_root_dir(connection, data_dir);
  // The root must exist before the copy, and on a first install it may not.
  TRY(dirs::create_dir_all(root));
  const fs::path target = root / install_folder_name(skill_name);
  if (files::exists(target)) {
    // Picking the package where it already lies only registers it again.
    if (TRY(files::canonical(target)) != *canonical) {
      return fail(i18n::format_with_text(is_zh, "skills.install.alreadyInstalled", "name", skill_name));
    }
  } else {
    TRY(copy_dir_recursive(*canonical, target));
  }
  // What is registered is the folder under the skills root, not the picked source, which the user
  // may move or delete afterwards.
  return register_installed_skill(connection, target, is_zh);
}

// Calls itself for each subfolder, with the target created before its entries are read. There is
// no rollback: an error deep in the tree passes up through every level and leaves the files copied
// so far.
Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  TRY(dirs::create_dir_all(target));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return files::os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // symlink_status looks at the entry itself, so a link is neither a folder nor a regular file
    // below and falls through uncopied. Plain status would follow it and copy what it points to.
    auto status = fs::symlink_status(from, ec);
    if (ec) return files::os_error(ec);
    // A package carries no repository: the skills folder may lie in one of
    // the user's workspaces, where the user's git would run its hooks and
    // settings.
    if (execution::same_git_name(from.filename().native(), ".git")) continue;
    if (fs::is_directory(status)) {
      // O_NOFOLLOW makes the open fail if the entry has become a link since it was looked at. A
      // folder that cannot be opened is not skipped: the recursive call meets it again and reports
      // the error.
      process::UniqueFd folder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.valid() && execution::is_git_folder(folder.get())) continue;
      TRY(copy_dir_recursive(from, to));
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return files::os_error(ec);
      fs::permissions(to, status.permissions(), ec);
      if (ec) return files::os_error(ec);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells a broken listing from a complete one.
  if (ec) return files::os_error(ec);
  return {};
}

Status register_installed_skill(const sqlite::Connection& connection, const fs::path& folder, bool is_zh) {
  if (auto json_path = folder / "skill.json"; files::is_regular_file(json_path)) {
    return upsert_command_skill(connection, folder, json_path, Arrival::Installed, is_zh);
  }
  if (auto md_path = folder / "SKILL.md"; files::is_regular_file(md_path)) {
    return upsert_instruction_skill(connection, folder, md_path, Arrival::Installed, is_zh);
  }
  return catalogue_text(is_zh, "skills.install.noManifestDir");
}

}  // namespace skills::install
