// The delete guard: canonical paths decide, so a link or ".." inside a
// stored install path cannot lead the removal outside the skills root.
#include "skills/delete_guard.h"

#include <system_error>

#include "i18n/catalogue.h"
#include "skills/skill_files.h"
#include "skills/skills_root.h"

namespace skills::install {

bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

Status remove_install_dir(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                          const std::filesystem::path& install_path) {
  auto root = TRY(files::canonical(skills_root_dir(connection, data_dir)));
  if (!files::exists(install_path)) return {};
  auto target = TRY(files::canonical(install_path));
  if (!is_strictly_inside(target, root)) {
    return fail(std::string(i18n::lookup(true, "skills.install.deleteOutsideDenied")));
  }
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return files::os_error(ec);
  return {};
}

}  // namespace skills::install
