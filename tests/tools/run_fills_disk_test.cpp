// A run that fills the disk holding the data folder: its answer says so, and
// the user's next message is still stored. On a real file system that is
// full: a small tmpfs mounted for the test (skipped where mounting is not
// allowed).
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

TEST_F(RunFillsTheDisk, TheAnswerSaysSoAndTheNextMessageIsStored) {
  // A run that leaves room says nothing of the disk and keeps the reserve.
  auto small = run("head -c 1000000 /dev/zero > small && echo done");
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->stdoutText, "done\n");
  EXPECT_TRUE(fs::exists(disk_reserve::path_in(data_dir())));

  auto filled = run("cat /dev/zero > fill; echo wrote until refused");
  ASSERT_FALSE(filled.ok());
  const std::string full(i18n::lookup(false, "skills.diskFull"));
  EXPECT_EQ(filled.error().rfind(full, 0), 0U) << filled.error();
  EXPECT_NE(filled.error().find("wrote until refused"), std::string::npos) << filled.error();
  EXPECT_FALSE(fs::exists(disk_reserve::path_in(data_dir())));

  auto stored = store_message("the next message");
  EXPECT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(db_->query_int("SELECT COUNT(*) FROM messages WHERE session_id = 's1'").value_or(-1), 1);

  // The disk filled again with nothing given back: the same store fails as
  // the user saw it, so the room above was the reserve's.
  [[maybe_unused]] const int ignored =
      std::system(("cat /dev/zero > '" + (work_dir() / "more").string() + "' 2>/dev/null").c_str());
  auto refused = store_message(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "database or disk is full");
}

}  // namespace
