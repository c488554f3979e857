/*
 * Calls the start-up jobs directly, with delays of a millisecond or none, and checks what they
 * show, start, create or print as soon as each call returns. A FakeShell stands in for the
 * desktop, while the database is a real file in a temporary folder. Tests that need stored data
 * call register_state first, which hands the app its state, and may then poison that state's lock
 * to see the jobs skip. The jobs given the app handle take the lock themselves, so a test lets go
 * of its own lock before calling them.
 */
#include "startup/startup_jobs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/app_state.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "fakes/fake_shell.h"
#include "settings/data_dirs.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

using namespace std::chrono_literals;

class StartupJobsTest : public testing::Test {
 protected:
  StartupJobsTest() : shell_(std::make_shared<FakeShell>()), app_(shell_) {}

  // Registers a state whose connection is a fully prepared database file.
  AppState& register_state() {
    auto state = std::make_shared<AppState>();
    auto connection = db::open_database(temp_.path() / "test.db");
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, so they do not
    // compile in a function that returns a reference.
    EXPECT_TRUE(connection.ok());
    *state->db.lock().value() = std::move(connection).value();
    // Only named here, not created, so a test can tell whether a job made it. The database lies
    // beside it, not inside, and so survives when a test deletes this folder.
    state->data_dir_path = temp_.path() / "data";
    app_.manage(state);
    // The local pointer ends here; the reference stays good because app_ holds the state from
    // manage on.
    return *state;
  }

  // A lock that stays broken (a holder's throw would be repaired by the next
  // locker): the jobs must then skip quietly.
  void poison(AppState& state) {
    state.db.poison();
    ASSERT_TRUE(state.db.is_poisoned());
  }

  TempDir temp_;
  // Must stay above app_: members are initialised in declaration order, and app_ is built from
  // this pointer.
  std::shared_ptr<FakeShell> shell_;
  app::AppHandle app_;
};

TEST_F(StartupJobsTest, FallbackShowsOnlyAHiddenWindow) {
  testing::internal::CaptureStderr();
  boot::fallback_show_main_window(app_, 1ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[KR::boot WARN] fallback: showing window after timeout\n");
  EXPECT_TRUE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->window("main")->focused);

  // Already visible: nothing happens and nothing is written.
  testing::internal::CaptureStderr();
  // The first call left the window visible, so this one must return before the warning and before
  // a second show; show_count therefore stays at 1.
  boot::fallback_show_main_window(app_, 1ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell_->window("main")->show_count, 1);

  // No window "main": nothing either.
  shell_->set_window("main", std::nullopt);
  testing::internal::CaptureStderr();
  boot::fallback_show_main_window(app_, 1ms);
  // The direct way to show the window must cope with a missing one as well, not just the timed
  // fallback.
  boot::show_main_window(app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(shell_->window("main").has_value());
}

TEST_F(StartupJobsTest, ChannelWorkersStartForEnabledChannelsOnly) {
  AppState& state = register_state();
  std::vector<std::string> started;
  // The recorders stand in for the real channel workers and append to a plain vector without a
  // lock, so they must have finished when autostart_channels returns.
  boot::ChannelStarters recorders{[&](const app::AppHandle&) { started.push_back("feishu"); },
                                  [&](const app::AppHandle&) { started.push_back("wechat_personal"); }};
  struct Case {
    int feishu;     // -1: no row
    int wechat;     // -1: no row
    std::vector<std::string> expected;
  };
  // Vectors compare in order, so {1, 1} also fixes that feishu starts before wechat_personal. A
  // row with enabled = 0 counts the same as no row: {0, 1} starts wechat_personal alone.
  const Case cases[] = {
      {-1, -1, {}},
      {1, -1, {"feishu"}},
      {-1, 1, {"wechat_personal"}},
      {1, 1, {"feishu", "wechat_personal"}},
      {0, 0, {}},
      {0, 1, {"wechat_personal"}},
  };
  for (const auto& c : cases) {
    {
      // This scope gives the lock back before autostart_channels runs, since the job needs it to
      // read the rows.
      auto db = state.db.lock();
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.value()->execute("DELETE FROM channels").ok());
      for (auto [type, enabled] : {std::pair{"feishu", c.feishu}, std::pair{"wechat_personal", c.wechat}}) {
        if (enabled < 0) continue;
        // The channel type is bound to id, type and name alike, which keeps the two rows apart
        // without further values.
        ASSERT_TRUE(db.value()
                        ->execute("INSERT INTO channels (id, channel_type, name, enabled, created_at, updated_at) "
                                  "VALUES (?1, ?1, ?1, ?2, 0, 0)",
                                  std::string(type), enabled)
                        .ok());
      }
    }
    started.clear();
    boot::autostart_channels(app_, 0ms, recorders);
    EXPECT_EQ(started, c.expected) << "feishu=" << c.feishu << " wechat=" << c.wechat;
  }

  // A poisoned lock skips both quietly.
  poison(state);
  // The last case left wechat_personal enabled, so an empty list now proves that the lock stopped
  // the job and not a lack of enabled channels.
  started.clear();
  testing::internal::CaptureStderr();
  boot::autostart_channels(app_, 0ms, recorders);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(started.empty());
}

TEST_F(StartupJobsTest, SkillsFolderSettingRules) {
  AppState& state = register_state();
  const auto data_dir = state.data_dir_path;
  const auto legacy = temp_.path() / "old" / std::string(data_dirs::kLegacyDataFolderName) / "skills";
  // Differs from a legacy path only by its upper-case folder name. The expected result keeps it as
  // the user's own folder, so the name must be compared with case.
  const auto other_case = temp_.path() / "old" / "COM.VELTRIN.LEGACY.APP" / "skills";
  const auto custom = temp_.path() / "custom skills";
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::filesystem::path expected_dir;
  };
  const Case cases[] = {
      {"first start", std::nullopt, data_dir / "skills"},
      {"legacy folder", legacy.string(), data_dir / "skills"},
      {"legacy folder with a trailing slash", legacy.string() + "/", data_dir / "skills"},
      {"legacy name in another case", other_case.string(), other_case},
      {"a folder of the user's", custom.string(), custom},
  };
  for (const auto& c : cases) {
    // Each case starts without the data folder; otherwise directories made by the case before
    // would satisfy the checks below.
    std::filesystem::remove_all(data_dir);
    auto db = state.db.lock();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value()->execute("DELETE FROM app_settings WHERE key = 'skills_dir'").ok());
    if (c.stored) {
      ASSERT_TRUE(settings::upsert_app_setting(*db.value(), "skills_dir", *c.stored).ok());
    }

    // This function works on the connection it is given, so the caller holds the lock around it,
    // unlike run_ensure_default_dirs, which gets only the app handle.
    auto done = data_dirs::ensure_default_dirs(data_dir, *db.value());
    ASSERT_TRUE(done.ok()) << c.what << ": " << done.error();
    EXPECT_TRUE(std::filesystem::is_directory(c.expected_dir)) << c.what;
    // The setting must hold the folder really used: a first start stores data/skills, and a legacy
    // path, with or without its trailing slash, is replaced by it.
    EXPECT_EQ(settings::get_app_setting(*db.value(), "skills_dir"), c.expected_dir.string()) << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "knowledge" / "sources")) << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "knowledge" / "exports")) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(legacy)) << "the old folder is left alone, never created";
}

TEST_F(StartupJobsTest, UnusableSkillsFolderWarnsAndStops) {
  AppState& state = register_state();
  // A regular file used as a parent: making "skills" below it fails with ENOTDIR, the error 20 in
  // the expected warning.
  const auto blocker = temp_.path() / "a-file";
  std::ofstream(blocker) << "x";
  const std::string stored = (blocker / "skills").string();
  {
    auto db = state.db.lock();
    ASSERT_TRUE(settings::upsert_app_setting(*db.value(), "skills_dir", stored).ok());
  }
  testing::internal::CaptureStderr();
  data_dirs::run_ensure_default_dirs(app_, state.data_dir_path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[KR::boot WARN] ensure default data dirs failed: Not a directory (os error 20)\n");
  auto db = state.db.lock();
  // The failure must not replace the user's choice with the default, and the job must stop before
  // it makes the knowledge folders.
  EXPECT_EQ(settings::get_app_setting(*db.value(), "skills_dir"), stored);
  EXPECT_FALSE(std::filesystem::exists(state.data_dir_path / "knowledge"));
}

TEST_F(StartupJobsTest, DataFolderJobSkipsWithoutStateOrWithPoisonedLock) {
  const auto data_dir = temp_.path() / "data";
  data_dirs::run_ensure_default_dirs(app_, data_dir);  // nothing registered
  EXPECT_FALSE(std::filesystem::exists(data_dir));
  AppState& state = register_state();
  poison(state);
  // The state exists now, so only the poisoned lock can hold the job back; it has to give up
  // before it creates anything.
  data_dirs::run_ensure_default_dirs(app_, data_dir);
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

}  // namespace
