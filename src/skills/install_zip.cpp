// The ZIP installation: bound, unpack into a private temporary folder, find
// the package inside, install it, clean up.
#include "skills/install_zip.h"

#include <system_error>

#include "i18n/catalogue.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "skills/install_folder.h"
#include "skills/skill_files.h"
#include "skills/zip_extract.h"

namespace skills::install {

namespace {

namespace fs = std::filesystem;

// The archive is unpacked into a fresh folder, searched for its single manifest, and the folder
// holding that manifest goes through the ordinary folder installation. That step copies the
// package to its final place, so the temporary folder can be removed on success and failure alike.
// The two size limits act at different points: one on the archive before anything is written, the
// other during extraction.
bool is_skipped_name(std::string_view name) { return name == "__MACOSX" || name.starts_with('.'); }

// Adds to the caller's list while descending, so one list serves the whole tree; the first
// unreadable folder ends the search.
Status collect_manifests(const fs::path& folder, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files::os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = paths::display(path.filename());
    if (is_skipped_name(name)) continue;
    if (files::is_directory(path)) {
      TRY(collect_manifests(path, found));
    } else if (name == "skill.json" || name == "SKILL.md") {
      found.push_back(path);
    }
  }
  if (ec) return files::os_error(ec);
  return {};
}

}  // namespace

Result<std::vector<fs::path>> find_manifest_files(const fs::path& folder) {
  std::vector<fs::path> found;
  TRY(collect_manifests(folder, found));
  return found;
}

Status extract_skill_zip(std::string_view bytes, const fs::path& temp_dir, const sqlite::Connection& connection,
                         const fs::path& data_dir, bool is_zh, uint64_t max_extracted_bytes) {
  TRY(extract_zip_entries(bytes, temp_dir, max_extracted_bytes, is_zh));
  auto manifests = TRY(find_manifest_files(temp_dir));
  if (manifests.empty()) return fail(std::string(i18n::lookup(true, "skills.install.noManifestZip")));
  // Files are counted, not folders: a package with both skill.json and SKILL.md is refused here,
  // although the folder installation would accept it and use skill.json.
  if (manifests.size() > 1) return fail(std::string(i18n::lookup(true, "skills.install.multipleManifests")));
  // For a manifest at the top of the archive this is temp_dir itself. Its generated name does no
  // harm, since the installed folder is named from the manifest.
  const fs::path package = manifests.front().parent_path();
  if (package.empty()) return fail("无法解析 skill.json 所在目录");
  return install_from_folder(connection, data_dir, package, is_zh);
}

Status install_zip_bytes(const sqlite::Connection& connection, const fs::path& data_dir, std::string_view bytes,
                         std::string_view source_label, bool is_zh, const ZipLimits& limits) {
  if (bytes.size() > limits.max_zip_bytes) {
    return fail(std::string(i18n::lookup(is_zh, "skills.install.zipTooLarge")));
  }
  // A new id for each install keeps leftovers of an earlier one out of the manifest search.
  const fs::path temp_dir = data_dir / "tmp" / ids::new_prefixed_id("skill_zip");
  TRY(dirs::create_dir_all(temp_dir));
  // The result is kept instead of returned through TRY, so that the removal below also runs after
  // a failure.
  auto extracted = extract_skill_zip(bytes, temp_dir, connection, data_dir, is_zh, limits.max_extracted_bytes);
  std::error_code ignored;
  // A failed removal is ignored: it must neither fail a finished install nor hide the extraction's
  // own error.
  fs::remove_all(temp_dir, ignored);
  if (!extracted.ok()) {
    return fail(i18n::format_with_text(is_zh, "skills.install.installFailed", "source", source_label) + ": " +
                extracted.error());
  }
  return {};
}

}  // namespace skills::install
