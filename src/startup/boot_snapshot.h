// What the page needs for its first screen, read in one consistent pass
// (get_boot_snapshot), and the application's name, version, storage and
// runtime lines (app_status).
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace app {
struct Call;
}

namespace sqlite {
class Connection;
}

namespace boot {

/// Builds the snapshot on the caller's locked connection: agents, the newest
/// sessions (plus the stored last session when it is not among them), the
/// interface language choice, run view mode, layout flags, voice settings
/// and the stored last session id. Fails only when the agents or sessions
/// query does; unreadable settings take their defaults. The composer's
/// unsent texts are not in it: each is read when its conversation opens
/// (get_composer_draft), so none can hold the start.
Result<json> build_boot_snapshot(const sqlite::Connection& connection);

/// {"name","version","storage":"SQLite: <db path>","runtime"}, all texts,
/// from the embedded configuration and the path. Which sandbox the tools'
/// runs get is a command of its own (startup/run_sandbox.h).
json build_app_status(const std::string& db_path);

Result<json> handle_get_boot_snapshot(const app::Call& call);
/// Never takes the database lock and never fails: the page asks for it to
/// show what it runs on, also while the database is busy or unusable.
Result<json> handle_app_status(const app::Call& call);

}  // namespace boot
