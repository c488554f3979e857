#include "startup/setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/app_config.h"
#include "app/app_state.h"
#include "channels/channel_server.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "logs/log.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/runtime.h"
#include "skills/startup_sync.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

using namespace std::chrono_literals;

class SetupTest : public testing::Test {
 protected:
  SetupTest() : shell_(std::make_shared<FakeShell>()), app_(shell_) {}
  ~SetupTest() override {
    env::clear_testing_overrides();
    dirs::set_user_home_lookup_for_testing({});
  }

  std::filesystem::path expected_data_dir(const std::filesystem::path& xdg) const {
    return xdg / app_config::load().identifier;
  }

  TempDir temp_;
  std::shared_ptr<FakeShell> shell_;
  app::AppHandle app_;
};

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The short jobs of setup are plain threads nobody joins; a test that ends
// while one is still winding down makes the leak checker see its half-freed
// thread state. Wait until only the expected threads are left.
bool wait_for_threads(size_t expected) {
  for (int i = 0; i < 2000; ++i) {
    if (thread_count() <= expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the process's thread count has not changed for half a second:
// the short start-up jobs have ended (20 s at most).
void wait_for_threads_to_settle() {
  size_t last = thread_count();
  int unchanged = 0;
  for (int i = 0; i < 2000 && unchanged < 50; ++i) {
    std::this_thread::sleep_for(10ms);
    const size_t now = thread_count();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
}

// The boot messages of `stderr_text`, in the order printed.
std::vector<std::string> boot_messages(const std::string& stderr_text) {
  std::vector<std::string> messages;
  std::istringstream lines(stderr_text);
  std::string line;
  const std::string prefix = "[KR::boot INFO] ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) messages.push_back(line.substr(prefix.size()));
  }
  return messages;
}

// Index of the one message that starts with `start` (-1 when absent or repeated).
int position_of(const std::vector<std::string>& messages, const std::string& start) {
  int found = -1;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind(start, 0) != 0) continue;
    if (found >= 0) return -1;
    found = static_cast<int>(i);
  }
  return found;
}

int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

TEST_F(SetupTest, FirstStartCreatesEverythingAndLogsInOrder) {
  auto xdg = temp_.path() / "not" / "yet" / "there";
  env::set_for_testing("XDG_DATA_HOME", xdg.string());
  startup::SetupOptions options;
  options.window_fallback_delay = 50ms;
  options.scheduler_period = 1h;
  options.log_prune_delay = 1h;
  options.channel_autostart_delay = 1h;
  options.webhook_port = 0;
  const size_t threads_before = thread_count();
  const size_t workers_before = runtime::stats().workers;

  testing::internal::CaptureStderr();
  auto state = startup::run_setup(app_, options);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.ok()) << state.error();

  auto messages = boot_messages(printed);
  const std::vector<std::string> order = {
      "blocking: setup started",
      "blocking: resolve app data dir finished in ",
      "blocking: create app data dir finished in ",
      "blocking: init db path finished in ",
      "blocking: sqlite open finished in ",  // the database's own lines come here
      "blocking: open database total finished in ",
      "database ready in ",
      "blocking: app state managed in ",
      "blocking: background jobs scheduled in ",
      "setup finished in ",
  };
  int previous = -1;
  for (const auto& start : order) {
    int at = position_of(messages, start);
    EXPECT_GT(at, previous) << "\"" << start << "\" missing, repeated or out of order in:\n" << printed;
    previous = std::max(previous, at);
  }
  const std::regex timed(R"(.* in \d+ms.*)");
  for (const auto& message : messages) {
    if (message.find(" in ") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(message, timed)) << message;
    }
  }

  auto data_dir = expected_data_dir(xdg);
  auto db_file = data_dir / app_config::load().databaseFileName;
  EXPECT_TRUE(std::filesystem::is_regular_file(db_file));
  // Other local users may read no conversation and no key.
  EXPECT_EQ(mode_of(data_dir), 0700);
  EXPECT_EQ(mode_of(db_file), 0600);
  EXPECT_EQ(state.value()->db_path, db_file.string());
  EXPECT_EQ(state.value()->data_dir, data_dir.string());
  EXPECT_EQ(app_.state(), state.value());

  // Lines before the log path is set reach standard error only.
  ASSERT_TRUE(logs::flush());
  auto stored = db::open_plain_connection(db_file);
  ASSERT_TRUE(stored.ok());
  auto count = [&](const char* message) {
    return stored->query_int("SELECT COUNT(*) FROM app_logs WHERE area = 'boot' AND message LIKE ?1",
                             std::string(message) + "%").value_or(-1);
  };
  EXPECT_EQ(count("blocking: setup started"), 0);
  EXPECT_EQ(count("blocking: init db path finished"), 0);
  EXPECT_EQ(count("blocking: open database total finished"), 1);
  EXPECT_EQ(count("setup finished in"), 1);

  // The data-folder job runs on its own thread.
  EXPECT_TRUE(shell_->wait_until([&](const FakeShell&) {
    return std::filesystem::is_directory(data_dir / "knowledge" / "exports");
  }, 20s));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "skills"));

  // The hidden window is shown by the shortened fallback, then "boot-ready"
  // shows and focuses it on every emit (its other listeners let the index
  // rebuild and the maintenance start).
  // The job shows, then focuses, on its own thread: wait for both.
  ASSERT_TRUE(shell_->wait_until([](const FakeShell& s) { return s.window("main")->visible; }, 20s));
  ASSERT_TRUE(shell_->wait_until([](const FakeShell& s) { return s.window("main")->focus_count == 1; }));
  EXPECT_TRUE(shell_->window("main")->focused);
  EXPECT_EQ(shell_->fire("boot-ready"), 3u);
  EXPECT_EQ(shell_->fire("boot-ready", json{{"ignored", true}}), 3u);
  EXPECT_EQ(shell_->window("main")->show_count, 3);
  EXPECT_EQ(shell_->window("main")->focus_count, 3);
  // The catalogue sync that "boot-ready" started ends before the test does.
  EXPECT_EQ(skills::wait_for_catalogue(20s, {}), skills::CatalogueWait::Ready);

  // Left running: the two sleeping jobs, the webhook server with its I/O
  // threads and the runtime's new workers.
  // At most: three job threads, the webhook's I/O threads, the log writer
  // (when this was the process's first setup) and new runtime workers.
  EXPECT_TRUE(wait_for_threads(threads_before + 3 + channel_server::kIoThreads + 1 +
                               (runtime::stats().workers - workers_before)));
}

// The skill catalogue sync holds the database lock, so it gives way to the
// window's first frames: it waits for "boot-ready", then runs at once (every
// reply waits for it). A reply that needs the catalogue before the window is
// up (a channel message taken up at start) has it run without waiting for
// the window. Either way the log prune behind it keeps its delay.
TEST_F(SetupTest, TheCatalogueSyncRunsWhenTheWindowIsUpOrAReplyNeedsIt) {
  struct Case {
    const char* name;
    bool window_up;  // else a reply asks for the catalogue
  };
  for (const Case& c : {Case{"the window says boot-ready", true}, Case{"a reply waits for the catalogue", false}}) {
    SCOPED_TRACE(c.name);
    auto xdg = temp_.path() / (c.window_up ? "xdg-window" : "xdg-reply");
    env::set_for_testing("XDG_DATA_HOME", xdg.string());
    startup::SetupOptions options;
    options.window_fallback_delay = 1h;
    options.scheduler_period = 1h;
    options.log_prune_delay = 1h;
    options.boot_ready_wait = 1h;
    options.channel_autostart_delay = 1h;
    options.webhook_port = 0;
    auto state = startup::run_setup(app_, options);
    ASSERT_TRUE(state.ok()) << state.error();
    auto count = [&](const std::string& sql) {
      auto db = state.value()->db.lock();
      return db.ok() ? db.value()->query_int(sql).value_or(-1) : -1;
    };
    const std::string builtins = "SELECT COUNT(*) FROM skills WHERE handler_type = 'builtin'";
    // An entry the prune would take: older than the log keeps.
    {
      auto db = state.value()->db.lock();
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.value()->execute("INSERT INTO app_logs (id, level, area, message, detail, source, created_at) "
                                      "VALUES ('log_old', 'INFO', 'boot', 'old', '', 'backend', 1)").ok());
    }
    // The short jobs started with it have ended; the sync has not run.
    wait_for_threads_to_settle();
    EXPECT_EQ(count(builtins), 0);

    if (c.window_up) {
      shell_->fire("boot-ready");
      for (int i = 0; i < 2000 && count(builtins) != 15; ++i) std::this_thread::sleep_for(10ms);
    } else {
      EXPECT_EQ(skills::wait_for_catalogue(20s, {}), skills::CatalogueWait::Ready);
    }
    EXPECT_EQ(count(builtins), 15);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_logs WHERE id = 'log_old'"), 1);
    app_ = app::AppHandle(shell_ = std::make_shared<FakeShell>());
  }
}

// A data folder an older version left open to everyone is closed at start,
// and so are its database and journal files.
TEST_F(SetupTest, ExistingDataIsTightenedToItsOwner) {
  auto xdg = temp_.path() / "xdg";
  env::set_for_testing("XDG_DATA_HOME", xdg.string());
  auto data_dir = expected_data_dir(xdg);
  auto db_file = data_dir / app_config::load().databaseFileName;
  std::filesystem::create_directories(data_dir);
  for (const std::string suffix : {"", "-wal", "-shm"}) std::ofstream(db_file.string() + suffix).flush();
  ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::chmod((db_file.string() + suffix).c_str(), 0644), 0);
  }
  startup::SetupOptions options;
  options.window_fallback_delay = 1h;
  options.scheduler_period = 1h;
  options.log_prune_delay = 1h;
  options.boot_ready_wait = 1h;
  options.channel_autostart_delay = 1h;
  options.webhook_port = 0;

  auto state = startup::run_setup(app_, options);
  ASSERT_TRUE(state.ok()) << state.error();
  // The short jobs (data folders, speech warm-up, the webhook server's start)
  // must not outlive the test: they use what the process takes down at exit.
  EXPECT_TRUE(shell_->wait_until([&](const FakeShell&) {
    return std::filesystem::is_directory(data_dir / "knowledge" / "exports");
  }, 20s));
  wait_for_threads_to_settle();

  EXPECT_EQ(mode_of(data_dir), 0700);
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    const auto file = db_file.string() + suffix;
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600) << file;
    }
  }
}

// The snapshot of every file in a folder: name, size and bytes.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// A database a newer version wrote may mean things this one does not know:
// the start fails with a text naming both versions, in the interface language
// the file holds, and not one byte of the data folder changes.
TEST_F(SetupTest, ADatabaseFromANewerVersionIsRefusedUntouched) {
  struct Case {
    const char* language;
    std::string expected;
  };
  const Case cases[] = {
      {"en-US",
       "The database was written by a newer version of the program (schema version 99; this version supports up "
       "to " +
           std::to_string(db::kTargetSchemaVersion) + "). Nothing was changed. Install the newer version to open it."},
      {"zh-CN", "数据库由更新版本的程序写入（数据库版本 99，本程序最高支持版本 " + std::to_string(db::kTargetSchemaVersion) +
                    "），程序未做任何改动。请安装更新版本的程序后再打开。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    auto xdg = temp_.path() / (std::string("xdg-") + c.language);
    env::set_for_testing("XDG_DATA_HOME", xdg.string());
    auto data_dir = expected_data_dir(xdg);
    auto db_file = data_dir / app_config::load().databaseFileName;
    std::filesystem::create_directories(data_dir);
    {
      auto made = db::open_database(db_file);
      ASSERT_TRUE(made.ok()) << made.error();
      ASSERT_TRUE(made->execute("UPDATE app_settings SET value = '99' WHERE key = 'schema_version'").ok());
      ASSERT_TRUE(made->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('ui.language', ?1)",
                                std::string(c.language))
                      .ok());
    }
    ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);  // setup would tighten it, were it allowed to go on
    const auto before = folder_snapshot(data_dir);
    ASSERT_TRUE(before.count(app_config::load().databaseFileName));

    auto state = startup::run_setup(app_, startup::SetupOptions{});
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), c.expected);
    EXPECT_EQ(folder_snapshot(data_dir), before) << "a file of the data folder changed, appeared or went";
    EXPECT_EQ(mode_of(data_dir), 0755);
  }
}

TEST_F(SetupTest, DataDirectoryRule) {
  auto home = temp_.path() / "home";
  dirs::set_user_home_lookup_for_testing([&] { return std::optional(temp_.path() / "passwd-home"); });
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home_env;
    std::filesystem::path expected_base;
  };
  const Case cases[] = {
      {"/abs/xdg", home.string(), "/abs/xdg"},
      {"relative/xdg", home.string(), home / ".local/share"},
      {"", home.string(), home / ".local/share"},
      {std::nullopt, home.string(), home / ".local/share"},
      {std::nullopt, "", temp_.path() / "passwd-home" / ".local/share"},
      {"~/xdg", std::nullopt, temp_.path() / "passwd-home" / ".local/share"},
  };
  for (const auto& c : cases) {
    env::set_for_testing("XDG_DATA_HOME", c.xdg);
    env::set_for_testing("HOME", c.home_env);
    auto resolved = app_config::resolve_data_dir("org.example.id");
    ASSERT_TRUE(resolved.ok()) << c.xdg.value_or("(unset)");
    EXPECT_EQ(resolved.value(), c.expected_base / "org.example.id") << c.xdg.value_or("(unset)");
  }
}

TEST_F(SetupTest, NoDataDirectoryMeansUnknownPath) {
  env::set_for_testing("XDG_DATA_HOME", "relative");
  env::set_for_testing("HOME", std::nullopt);
  dirs::set_user_home_lookup_for_testing([] { return std::optional<std::filesystem::path>(); });
  auto state = startup::run_setup(app_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "unknown path");
  EXPECT_EQ(startup::setup_failure_message(state.error()),
            "Failed to setup app: error encountered during setup hook: unknown path");
  EXPECT_EQ(app_.state(), nullptr);
  EXPECT_EQ(shell_->listener_count("boot-ready"), 0u);
}

TEST_F(SetupTest, DataDirectoryBlockedByAFile) {
  struct Case {
    const char* what;
    std::filesystem::path xdg;
    std::filesystem::path file;
    const char* error;
  };
  const Case cases[] = {
      {"the directory itself is a file", temp_.path() / "a", expected_data_dir(temp_.path() / "a"),
       "File exists (os error 17)"},
      {"a parent is a file", temp_.path() / "b" / "file" / "xdg", temp_.path() / "b" / "file",
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "not a folder";
    env::set_for_testing("XDG_DATA_HOME", c.xdg.string());
    auto state = startup::run_setup(app_);
    ASSERT_FALSE(state.ok()) << c.what;
    EXPECT_EQ(state.error(), c.error) << c.what;
    EXPECT_EQ(startup::setup_failure_message(state.error()),
              std::string("Failed to setup app: error encountered during setup hook: ") + c.error);
    EXPECT_EQ(app_.state(), nullptr);
  }
}

}  // namespace
