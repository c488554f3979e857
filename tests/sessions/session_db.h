// A real database in a temporary folder, opened as at start-up, with an
// AppState around it and small writers for the rows the session, history and
// engine tests arrange. Header-only; the chat and workflow tests include it too.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "startup/register_commands.h"

namespace testdb {

inline constexpr const char* kFileOpsCaps =
    R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":true,"shell":false,"contextCompression":true,"browser":false})";
inline constexpr const char* kNoFileOpsCaps =
    R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":true,"browser":false})";

class SessionDb {
 public:
  SessionDb() : dir_(std::filesystem::temp_directory_path() / ("veltrin-sessions-" + ids::new_uuid())) {
    std::filesystem::create_directories(dir_);
    state_ = std::make_shared<AppState>();
    state_->db_file = dir_ / "veltrin.db";
    state_->data_dir_path = dir_;
    state_->db_path = state_->db_file.string();
    state_->data_dir = dir_.string();
    auto opened = db::open_database(state_->db_file);
    if (!opened.ok()) ADD_FAILURE() << opened.error();
    *state_->db.lock().value() = opened.take_value();
    set_language("en");
  }
  ~SessionDb() {
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SessionDb(const SessionDb&) = delete;
  SessionDb& operator=(const SessionDb&) = delete;

  AppState& state() { return *state_; }
  const std::shared_ptr<AppState>& state_ptr() { return state_; }
  const std::filesystem::path& dir() const { return dir_; }

  /// Runs `sql` on the shared connection; the test fails on an error.
  template <class... Params>
  void exec(const std::string& sql, const Params&... params) {
    auto db = state_->db.lock();
    auto done = db.value()->execute(sql, params...);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << sql;
  }

  template <class... Params>
  int64_t count(const std::string& sql, const Params&... params) {
    auto db = state_->db.lock();
    auto n = db.value()->query_int(sql, params...);
    EXPECT_TRUE(n.ok()) << n.error() << "\n" << sql;
    return n.ok() ? n.value() : -1;
  }

  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) {
    auto db = state_->db.lock();
    auto row = db.value()->query_row(
        sql, [](const sqlite::Statement& s) { return s.column_optional_text(0); }, params...);
    EXPECT_TRUE(row.ok()) << row.error() << "\n" << sql;
    return row.ok() ? row.value() : std::nullopt;
  }

  void set_language(const std::string& value) {
    exec("INSERT INTO app_settings (key, value) VALUES ('ui.language', ?1) "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         value);
  }

  std::string add_agent(const std::string& name, const std::string& caps = kFileOpsCaps) {
    std::string id = ids::new_prefixed_id("agent");
    exec("INSERT INTO agents (id, name, capabilities_json, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", id,
         name, caps);
    return id;
  }

  std::string add_session(const std::string& agent_id, const std::string& title = "Chat", int64_t updated_at = 1) {
    std::string id = ids::new_prefixed_id("session");
    exec("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id,
         agent_id, title, updated_at);
    return id;
  }

  std::string add_message(const std::string& session_id, const std::string& role, const std::string& content,
                          int64_t created_at, std::string id = {}) {
    if (id.empty()) id = ids::new_prefixed_id("message");
    exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
         session_id, role, content, created_at);
    return id;
  }

  /// A skill row for tool-call records (they reference skills).
  std::string add_skill(const std::string& name) {
    std::string id = "skill_" + name;
    exec("INSERT OR IGNORE INTO skills (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)", id, name);
    return id;
  }

  void add_invocation(const std::string& session_id, std::optional<std::string> message_id, const std::string& skill,
                      const std::string& result, const std::string& status, int64_t latency_ms, int64_t created_at) {
    std::string skill_id = add_skill(skill);
    exec("INSERT INTO skill_invocations (id, session_id, message_id, skill_id, skill_name, result, status, "
         "latency_ms, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
         ids::new_prefixed_id("skill_invocation"), session_id, message_id, skill_id, skill, result, status, latency_ms,
         created_at);
  }

  std::string add_channel(const std::string& type, const std::string& name) {
    std::string id = ids::new_prefixed_id("channel");
    exec("INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", id, type,
         name);
    return id;
  }

  std::string add_channel_message(const std::string& channel_id, const std::string& session_id,
                                  std::optional<std::string> message_id, const std::string& direction,
                                  int64_t created_at, std::optional<std::string> sender_id = std::nullopt,
                                  std::optional<std::string> sender_name = std::nullopt) {
    std::string id = ids::new_prefixed_id("channel_message");
    exec("INSERT INTO channel_messages (id, channel_id, session_id, message_id, direction, sender_id, sender_name, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
         id, channel_id, session_id, message_id, direction, sender_id, sender_name, created_at);
    return id;
  }

  /// A regular file under the temporary folder.
  std::filesystem::path make_file(const std::string& name, const std::string& content = "x") {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<AppState> state_;
};

/// The real dispatcher over the full command table, with the fixture's state
/// registered and a FakeShell that records events.
class Commands {
 public:
  explicit Commands(SessionDb& db)
      : shell_(std::make_shared<FakeShell>()), app_(shell_), dispatcher_(startup::build_command_table(), app_) {
    app_.manage(db.state_ptr());
  }

  /// Invokes a synchronous command and returns its answer.
  Result<json> call(const std::string& name, const json& args = json::object()) {
    std::optional<Result<json>> answer;
    bool known = dispatcher_.invoke(name, args, [&](Result<json> r) { answer.emplace(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (!answer) return fail("no synchronous answer from " + name);
    return std::move(*answer);
  }

  FakeShell& shell() { return *shell_; }

 private:
  std::shared_ptr<FakeShell> shell_;
  app::AppHandle app_;
  app::Dispatcher dispatcher_;
};

}  // namespace testdb
