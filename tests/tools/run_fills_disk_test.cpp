// A full disk holding the data folder: a run keeps its own answer, with a
// notice that says whether it filled the disk, and the user's next message
// is still stored. On a real file system that is full: a small tmpfs
// mounted for the test (skipped where mounting is not allowed).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "i18n/catalogue.h"
#include "platform/disk_reserve.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "sandbox/confinement.h"
#include "skills/builtins/shell_command.h"
#include "skills/command_runner.h"

namespace {

namespace fs = std::filesystem;

class RunFillsTheDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = fs::temp_directory_path() / ("veltrin-run-disk-" + ids::new_uuid());
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=40m") != 0) {
      const int error = errno;
      fs::remove(mount_point_);
      mount_point_.clear();
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(error);
    }
    fs::create_directories(data_dir());
    fs::create_directories(work_dir());
    auto opened = db::open_database(data_dir() / "veltrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(opened.take_value());
    ASSERT_TRUE(db_->execute("INSERT INTO agents (id, name, created_at, updated_at) VALUES ('agent_1', 'A', 1, 1)").ok());
    ASSERT_TRUE(db_->execute("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES ('s1', "
                             "'agent_1', 't', 1, 1)")
                    .ok());
    ASSERT_TRUE(disk_reserve::ensure(data_dir()));
  }
  void TearDown() override {
    db_.reset();
    if (mount_point_.empty()) return;
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(mount_point_, ignored);
  }

  fs::path data_dir() const { return mount_point_ / "data"; }

  // Another program fills the disk.
  void fill_from_outside(const std::string& name) {
    [[maybe_unused]] const int ignored =
        std::system(("cat /dev/zero > '" + (work_dir() / name).string() + "' 2>/dev/null").c_str());
  }
  fs::path work_dir() const { return mount_point_ / "work"; }

  // The user's next message, stored as sending stores it.
  Status store_message(const std::string& content) {
    auto transaction = TRY(sqlite::Transaction::begin(*db_));
    TRY(db_->execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, 's1', 'user', ?2, 2)",
                     ids::new_prefixed_id("message"), content));
    return transaction.commit();
  }

  Result<skills::execution::CommandOutput> run(const std::string& script) {
    return skills::execution::run_command("/bin/sh", {"-c", script}, work_dir(), {}, 60, std::nullopt, false);
  }

  fs::path mount_point_;
  std::optional<sqlite::Connection> db_;
};

std::string notice(bool filled_by_run, bool reserve_used) {
  std::string text(i18n::lookup(false, filled_by_run ? "skills.diskFilledByRun" : "skills.diskFullAlready"));
  if (reserve_used) text += " " + std::string(i18n::lookup(false, "skills.diskReserveUsed"));
  return text;
}

TEST_F(RunFillsTheDisk, TheAnswerSaysSoAndTheNextMessageIsStored) {
  // A run that leaves room says nothing of the disk and keeps the reserve.
  auto small = run("head -c 1000000 /dev/zero > small && echo done");
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->stdoutText, "done\n");
  EXPECT_EQ(small->diskNotice, std::nullopt);
  EXPECT_TRUE(fs::exists(disk_reserve::path_in(data_dir())));

  // It succeeded: it stays a success, told what it did to the disk.
  auto filled = run("cat /dev/zero > fill; echo wrote until refused");
  ASSERT_TRUE(filled.ok()) << filled.error();
  EXPECT_EQ(filled->stdoutText, "wrote until refused\n");
  EXPECT_EQ(filled->diskNotice, notice(true, true));
  EXPECT_FALSE(fs::exists(disk_reserve::path_in(data_dir())));

  auto stored = store_message("the next message");
  EXPECT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(db_->query_int("SELECT COUNT(*) FROM messages WHERE session_id = 's1'").value_or(-1), 1);

  // The disk filled again with nothing given back: the same store fails as
  // the user saw it, so the room above was the reserve's.
  fill_from_outside("more");
  auto refused = store_message(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "database or disk is full");

  // A failed run on the disk it found full keeps its own failure, and is
  // not blamed.
  auto failed = run("echo mine >&2; exit 3");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Command failed: /bin/sh -c echo mine >&2; exit 3\nExit code: 3", 0), 0U)
      << failed.error();
  EXPECT_EQ(failed.error().substr(failed.error().size() - notice(false, false).size()), notice(false, false));
}

// Filled by another program: a run that did nothing to the disk keeps its
// success, is not blamed, and hears of the reserve only when there was one
// to give back.
TEST_F(RunFillsTheDisk, ADiskFilledFromOutsideKeepsARunsSuccess) {
  fill_from_outside("outside");
  auto hello = run("echo hello");
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(hello->stdoutText, "hello\n");
  EXPECT_EQ(hello->diskNotice, notice(false, true));
  fill_from_outside("outside-again");
  auto again = run("echo hello");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->diskNotice, notice(false, false));

  if (!confinement::available()) GTEST_SKIP() << "no kernel confinement for the shell here";
  const json arguments = {{"command", "pwd"}};
  const std::string session = "s1";
  const std::optional<std::string> workspace = work_dir().string();
  const std::string request = "req-disk";
  skills::SkillRecord skill;
  skill.name = "shell_command";
  const skills::builtins::BuiltinCall call{*db_, session, skill, arguments, workspace, request, false};
  auto pwd = skills::builtins::run_shell_command_within(call, std::chrono::seconds(20));
  ASSERT_TRUE(pwd.ok()) << pwd.error();
  EXPECT_NE(pwd->find("stdout:\n" + fs::canonical(work_dir()).string()), std::string::npos) << *pwd;
  EXPECT_EQ(pwd->substr(pwd->size() - notice(false, false).size()), notice(false, false)) << *pwd;
}

}  // namespace
