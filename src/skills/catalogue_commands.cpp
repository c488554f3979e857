// Handlers of list_skills, refresh_external_skills, toggle_skill and
// delete_skill.
#include "skills/catalogue_commands.h"

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command.h"
#include "app/skill_record.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "skills/delete_guard.h"
#include "skills/external_sync.h"

namespace skills {

namespace {

// What delete_skill must know before the row goes: handler_type decides whether deletion is
// allowed, install_path which folder to remove afterwards. A NULL install_path becomes nullopt.
struct DeleteTarget {
  std::string handler_type;
  std::optional<std::string> install_path;
};

// The lambda turns the matching row into a DeleteTarget; a column that fails its check makes the
// whole read fail, so no half-filled target is returned.
Result<DeleteTarget> read_delete_target(const sqlite::Connection& db, const std::string& id) {
  auto row = TRY(db.query_row(
      "SELECT handler_type, install_path FROM skills WHERE id = ?1",
      [](const sqlite::Statement& r) -> Result<DeleteTarget> {
        DeleteTarget target{TRY(r.checked_text(0)), std::nullopt};
        target.install_path = TRY(r.checked_optional_text(1));
        return target;
      },
      id));
  return row;
}

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

}  // namespace

Result<json> list_skills(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  return skills_to_json(TRY(query_skills(*db)));
}

Result<json> refresh_external_skills(const app::Call& call) {
  {
    // The scan runs in its turn, before anything called after it: a skill
    // deleted, installed or switched later is changed after the scan wrote,
    // never written over by it.
    auto db = TRY(call.state->db.lock());
    TRY(sync_external_skills(*db, call.state->data_dir_path));
  }
  // The scan's lock ended with the block above, so it is not held here. The listing takes it again
  // and shows the table as it is by then, including changes other commands made in between.
  call.leave_lane();
  auto db = TRY(call.state->db.lock());
  return skills_to_json(TRY(query_skills(*db)));
}

Result<json> toggle_skill(const app::Call& call) {
  const std::string& id = call.args.text("id");
  const bool enabled = call.args.flag("enabled");
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  // updated_at is written even when `enabled` already has the wanted value, so a count of 0 means
  // that no row has this id, not that nothing changed.
  auto changed = TRY(db->execute("UPDATE skills SET enabled = ?2, updated_at = ?3 WHERE id = ?1", id, enabled,
                                 util::now_ms()));
  if (changed == 0) return catalogue_error(is_zh, "skills.updateMissing");
  auto skill = TRY(find_skill(*db, id));
  if (!skill) return fail(sqlite::kNoRows);
  return skill_to_json(*skill);
}

Result<json> delete_skill(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  auto target = read_delete_target(*db, id);
  // Any failed read ends here with the same text, be it an absent row or a column that failed its
  // check.
  if (!target.ok()) return catalogue_error(is_zh, "skills.deleteMissing");
  if (target->handler_type == "builtin") return catalogue_error(is_zh, "skills.builtinDeleteDenied");
  auto deleted = TRY(db->execute("DELETE FROM skills WHERE id = ?1", id));
  if (deleted == 0) return catalogue_error(is_zh, "skills.deleteMissing");
  // The path comes from the copy read before the DELETE, as the row is gone by now. Without a path
  // there is no folder to remove.
  if (target->install_path) {
    TRY(install::remove_install_dir(*db, call.state->data_dir_path, std::filesystem::path(*target->install_path)));
  }
  return json(nullptr);
}

}  // namespace skills
