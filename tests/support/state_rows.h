// Writers and readers for the rows a test arranges, over an application state
// that someone else owns (the command-state fixture, the stand-alone session
// database), plus the few lines that make the fake provider the model every
// provider row points at.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace support {

/// Agent capabilities with file tools on (and shell, browser off).
inline constexpr const char* kFileOpsCaps =
    R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":true,"shell":false,"contextCompression":true,"browser":false})";
/// The same without workspace writes.
inline constexpr const char* kNoFileOpsCaps =
    R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":true,"browser":false})";
/// An agent that needs no tools, memory, knowledge or compression, so the
/// only provider call of a turn is the reply itself.
inline constexpr const char* kReplyOnlyCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

/// The path of the fake provider's streamed and plain completions.
inline constexpr const char* kCompletions = "/v1/chat/completions";

/// One SSE payload carrying a piece of reply text.
inline std::string sse_piece(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + jsonx::dump(json(content)) + "}}]}";
}

class StateRows {
 public:
  /// Both are read at each call, so the view may be made before the state is.
  StateRows(const std::shared_ptr<AppState>& state, const std::filesystem::path& dir) : state_(&state), dir_(&dir) {}

  AppState& state() { return **state_; }
  const std::shared_ptr<AppState>& state_ptr() { return *state_; }
  /// The data directory (the database file is in it).
  const std::filesystem::path& dir() const { return *dir_; }

  /// Runs `sql` on the shared connection; the test fails on an error.
  template <class... Params>
  void exec(const std::string& sql, const Params&... params) {
    auto db = state().db.lock();
    auto done = db.value()->execute(sql, params...);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << sql;
  }

  template <class... Params>
  int64_t count(const std::string& sql, const Params&... params) {
    auto db = state().db.lock();
    auto n = db.value()->query_int(sql, params...);
    EXPECT_TRUE(n.ok()) << n.error() << "\n" << sql;
    return n.ok() ? n.value() : -1;
  }

  /// The first column of the first row as text; none for NULL.
  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) {
    auto db = state().db.lock();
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

  /// Points every provider row at `base_url` (the fake provider's) with the
  /// given key and the model "fake-model".
  void point_providers_at(const std::string& base_url, const std::string& api_key = "sk-test") {
    exec("UPDATE model_providers SET base_url = ?1, api_key = ?2, model = ?3", base_url + "/", api_key,
         "fake-model");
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

  /// A regular file under the data directory.
  std::filesystem::path make_file(const std::string& name, const std::string& content = "x") {
    auto path = dir() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }

 private:
  const std::shared_ptr<AppState>* state_;
  const std::filesystem::path* dir_;
};

}  // namespace support
