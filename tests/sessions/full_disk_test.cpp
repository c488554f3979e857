// Deleting a session on a full disk, on a real file system that is full: a
// small tmpfs mounted for the test (skipped where mounting is not allowed).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "db/database.h"
#include "platform/disk_reserve.h"
#include "platform/ids.h"
#include "sessions/session_commands.h"

namespace {

namespace fs = std::filesystem;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = fs::temp_directory_path() / ("veltrin-full-disk-" + ids::new_uuid());
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=8m") != 0) {
      const int error = errno;
      fs::remove(mount_point_);
      mount_point_.clear();
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(error);
    }
    state_ = std::make_shared<AppState>();
    state_->data_dir_path = mount_point_;
    state_->db_file = mount_point_ / "veltrin.db";
    auto opened = db::open_database(state_->db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    *state_->db.lock().value() = opened.take_value();
  }
  void TearDown() override {
    state_.reset();
    if (mount_point_.empty()) return;
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(mount_point_, ignored);
  }

  /// A session with enough messages that deleting it rewrites many pages.
  std::string add_session_with_history() {
    auto db = state_->db.lock();
    auto& c = **db;
    EXPECT_TRUE(c.execute("INSERT INTO agents (id, name, created_at, updated_at) VALUES ('agent_1', 'A', 1, 1)").ok());
    const std::string session = "session_" + ids::new_uuid();
    EXPECT_TRUE(c.execute("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES (?1, 'agent_1', "
                          "'t', 1, 1)",
                          session)
                    .ok());
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(c.execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', "
                            "?3, ?4)",
                            ids::new_prefixed_id("message"), session, std::string(1500, 'x'), int64_t(i))
                      .ok());
    }
    // The inserts grew the write-ahead log past the automatic checkpoint; a
    // log reset that way is written over in place, so later writes would need
    // no new space. Truncated, it stands as the program leaves it after a
    // large write.
    EXPECT_TRUE(c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    return session;
  }

  /// Writes until the file system refuses another byte.
  void fill_the_disk() {
    std::ofstream filler(mount_point_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    filler.clear();
    std::ofstream crumbs(mount_point_ / "crumbs", std::ios::binary);
    while (crumbs.put('c')) crumbs.flush();
  }

  /// Rows of this session and of its messages (the database starts with
  /// seeded rows of its own, which do not count).
  int64_t rows_of(const std::string& session) {
    auto db = state_->db.lock();
    return (*db)
        ->query_int("SELECT (SELECT COUNT(*) FROM sessions WHERE id = ?1) + "
                    "(SELECT COUNT(*) FROM messages WHERE session_id = ?1)",
                    session)
        .value_or(-1);
  }

  fs::path mount_point_;
  std::shared_ptr<AppState> state_;
};

TEST_F(FullDisk, DeletingASessionWorksWhenNothingElseCanBeWritten) {
  const std::string session = add_session_with_history();
  ASSERT_TRUE(disk_reserve::ensure(mount_point_, 1024 * 1024));
  fill_the_disk();
  {
    // The disk is really full: an ordinary write fails as the user saw it.
    auto db = state_->db.lock();
    auto refused = (*db)->execute("UPDATE messages SET content = content || 'y'");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "database or disk is full");
  }

  auto deleted = sessions::delete_session(*state_, session);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(rows_of(session), 0);
  EXPECT_FALSE(fs::exists(disk_reserve::path_in(mount_point_)));
  auto db = state_->db.lock();
  EXPECT_EQ((*db)->query_row("PRAGMA integrity_check", [](const sqlite::Statement& r) { return r.column_text(0); })
                .value_or("failed"),
            "ok");
}

TEST_F(FullDisk, WithoutAReserveTheFailureIsReportedAndNothingIsLost) {
  const std::string session = add_session_with_history();
  fill_the_disk();
  // The write-ahead log may still have room of its own to reuse, so the
  // deletion can go through; either way it is whole.
  auto deleted = sessions::delete_session(*state_, session);
  if (deleted.ok()) {
    EXPECT_EQ(rows_of(session), 0);
  } else {
    EXPECT_EQ(deleted.error(), "database or disk is full");
    EXPECT_EQ(rows_of(session), 201);
  }
  auto db = state_->db.lock();
  EXPECT_EQ((*db)->query_row("PRAGMA integrity_check", [](const sqlite::Statement& r) { return r.column_text(0); })
                .value_or("failed"),
            "ok");
}

}  // namespace
