// A real database in a temporary folder, opened as at start-up, with an
// AppState around it and the row writers of support::StateRows. Header-only;
// the chat and workflow tests include it too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "platform/ids.h"
#include "startup/register_commands.h"
#include "support/state_rows.h"

namespace testdb {

using support::kFileOpsCaps;
using support::kNoFileOpsCaps;

namespace detail {
// Declared before the row writers so it exists by the time they look at it.
struct OwnedState {
  std::filesystem::path owned_dir;
  std::shared_ptr<AppState> owned_state;
};
}  // namespace detail

class SessionDb : private detail::OwnedState, public support::StateRows {
 public:
  SessionDb()
      : OwnedState{std::filesystem::temp_directory_path() / ("veltrin-sessions-" + ids::new_uuid()),
                   std::make_shared<AppState>()},
        StateRows(owned_state, owned_dir) {
    std::filesystem::create_directories(owned_dir);
    owned_state->db_file = owned_dir / "veltrin.db";
    owned_state->data_dir_path = owned_dir;
    owned_state->db_path = owned_state->db_file.string();
    owned_state->data_dir = owned_dir.string();
    auto opened = db::open_database(owned_state->db_file);
    if (!opened.ok()) ADD_FAILURE() << opened.error();
    *owned_state->db.lock().value() = opened.take_value();
    set_language("en");
  }
  ~SessionDb() {
    owned_state.reset();
    // A writer of the program's own (the import writer, its checkpoints)
    // may still finish what it began and put a file back meanwhile.
    std::error_code ignored;
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::filesystem::remove_all(owned_dir, ignored);
      if (!std::filesystem::exists(owned_dir, ignored)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  SessionDb(const SessionDb&) = delete;
  SessionDb& operator=(const SessionDb&) = delete;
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
