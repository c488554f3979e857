#include "settings/data_dirs.h"

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "db/settings_store.h"
#include "knowledge/dirs.h"
#include "logs/log.h"
#include "platform/dirs.h"
#include "platform/paths.h"

namespace data_dirs {

namespace {

constexpr std::string_view kSkillsDirKey = "skills_dir";

// Path components of a stored text, as a path reader sees them: empty and
// "." components do not count, so a trailing "/" makes no difference.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool is_legacy_skills_dir(std::string_view stored) {
  auto parts = components(stored);
  return parts.size() >= 2 && parts.back() == "skills" && parts[parts.size() - 2] == kLegacyDataFolderName;
}

}  // namespace

Status ensure_default_dirs(const std::filesystem::path& data_dir, const sqlite::Connection& connection) {
  std::filesystem::path default_skills = data_dir / "skills";
  std::optional<std::string> stored = settings::get_app_setting(connection, kSkillsDirKey);
  std::filesystem::path chosen =
      !stored || is_legacy_skills_dir(*stored) ? default_skills : std::filesystem::path(*stored);
  TRY(dirs::create_dir_all(chosen));
  std::string chosen_text = paths::display(chosen);
  if (!stored || *stored != chosen_text) TRY(settings::upsert_app_setting(connection, kSkillsDirKey, chosen_text));
  TRY(knowledge::ensure_knowledge_dirs(data_dir));
  return {};
}

void run_ensure_default_dirs(const app::AppHandle& app, const std::filesystem::path& data_dir) {
  auto state = app.state();
  if (!state) return;
  auto db = state->db.lock();
  if (!db.ok()) return;
  auto done = ensure_default_dirs(data_dir, *db.value());
  if (!done.ok()) logs::warn("boot", "ensure default data dirs failed: " + done.error());
}

}  // namespace data_dirs
