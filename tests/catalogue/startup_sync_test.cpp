// The start-up maintenance job end to end on a real state: what it writes
// and the log lines it leaves, including when parts of it fail.
#include <gtest/gtest.h>

#include <string>

#include "package_files.h"
#include "skills/builtin_sync.h"
#include "skills/startup_sync.h"
#include "state_fixture.h"

namespace {

using catalogue_test::script_manifest;
using catalogue_test::write_script_package;

class StartupSync : public catalogue_test::StateTest {
 protected:
  /// Runs the job without its delay; answers what it printed.
  std::string run() {
    ::testing::internal::CaptureStderr();
    skills::run_startup_sync(*app_, std::chrono::milliseconds(0));
    return ::testing::internal::GetCapturedStderr();
  }

  std::string gate() {
    return with_db([](sqlite::Connection& db) { return settings::get_app_setting_or(db, skills::kBuiltinGateKey, ""); });
  }
};

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST_F(StartupSync, FirstStartSyncsPackagesThenBuiltins) {
  write_script_package(skills_root() / "pkg", script_manifest("s_pkg", "pkg"));
  std::string log = run();
  EXPECT_TRUE(has(log, "[KR::skills INFO] startup: synced 1 external skill(s)\n")) << log;
  EXPECT_TRUE(has(log, "[KR::boot INFO] background maintenance done in ")) << log;
  EXPECT_EQ(count("handler_type = 'builtin'"), 15);
  EXPECT_EQ(count("id = 's_pkg'"), 1);
  EXPECT_FALSE(gate().empty());

  // Nothing to report the second time: no package line, no rewrite.
  std::filesystem::remove_all(skills_root() / "pkg");
  exec("UPDATE skills SET description = 'kept' WHERE id = 'skill_datetime'");
  log = run();
  EXPECT_FALSE(has(log, "[KR::skills")) << log;
  EXPECT_TRUE(has(log, "background maintenance done in ")) << log;
  with_db([](sqlite::Connection& db) {
    EXPECT_EQ(db.query_row("SELECT description FROM skills WHERE id = 'skill_datetime'",
                           [](const sqlite::Statement& r) { return r.column_text(0); })
                  .value_or(""),
              "kept");
  });
}

TEST_F(StartupSync, AFailingPackageIsLoggedAndBuiltinsStillSync) {
  json bad = script_manifest("bad id", "bad");
  write_script_package(skills_root() / "bad", bad);
  std::string log = run();
  EXPECT_TRUE(has(log, "[KR::skills ERROR] startup: external skill sync failed: 技能 id 只能包含字母、数字、下划线或短横线"))
      << log;
  EXPECT_EQ(count("handler_type = 'builtin'"), 15);
}

TEST_F(StartupSync, AFailingBuiltinStepKeepsTheGateForTheNextStart) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON skills BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  std::string log = run();
  EXPECT_TRUE(has(log, "[KR::skills WARN] builtin skill sync failed: disk says no")) << log;
  EXPECT_EQ(gate(), "");
}

TEST_F(StartupSync, APoisonedLockSkipsTheWorkButStillReportsTheTime) {
  state_->db.poison();
  std::string log = run();
  // Which sandbox runs get is said whatever the database's state; nothing
  // else of the skills' may be.
  std::string skills_lines;
  for (size_t at = log.find("[KR::skills"); at != std::string::npos; at = log.find("[KR::skills", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find("confined runs here") == std::string::npos && line.find("runs' memory and tasks") == std::string::npos) {
      skills_lines += line + "\n";
    }
  }
  EXPECT_EQ(skills_lines, "") << log;
  EXPECT_TRUE(has(log, "[KR::boot INFO] background maintenance done in ")) << log;
  EXPECT_FALSE(std::filesystem::exists(skills_root()));
}

}  // namespace
