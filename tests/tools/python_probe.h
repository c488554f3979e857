// A Python script skill the confinement tests run through the real
// execution path: one entry file installed in the data folder, as an
// installed package would be.
#pragma once

#include <string>

#include "app/app_config.h"
#include "app/skill_record.h"
#include "db/database.h"
#include "sessions/session_db.h"
#include "tools_fixture.h"

namespace tools_test {

/// Writes `script` as `run.py` of a skill named "probe" in the data folder
/// under `scratch`'s `xdg` (where XDG_DATA_HOME must point), registers it in
/// `db` and returns its record, a safe skill.
inline skills::SkillRecord install_python_probe(testdb::SessionDb& db, Scratch& scratch, const std::string& script) {
  const std::string folder = "xdg/" + app_config::load().identifier + "/skills/probe";
  scratch.write(folder + "/run.py", script);
  skills::SkillRecord skill;
  skill.id = db.add_skill("probe");
  skill.name = "probe";
  skill.handlerType = "command";
  skill.permissionLevel = "safe";
  skill.runtime = "python";
  skill.entry = "run.py";
  skill.installPath = (scratch.path() / folder).string();
  return skill;
}

}  // namespace tools_test
