// What the page needs for its first screen, read in one consistent pass
// (get_boot_snapshot), and the application's name, version, storage and
// runtime lines with the saved secrets that no longer open (app_status).
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "startup/lost_secrets.h"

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
/// interface language choice, run view mode, layout flags, voice settings and
/// the stored last session id. Fails only when the agents or sessions query
/// does; unreadable settings take their defaults.
Result<json> build_boot_snapshot(const sqlite::Connection& connection);

/// {"name","version","storage":"SQLite: <db path>","runtime","lostSecrets"}:
/// lostSecrets lists the saved secrets that no longer open
/// (lost_secrets.h), so the page can name what must be entered again.
json build_app_status(const std::string& db_path, const std::vector<LostSecret>& lost_secrets = {});

Result<json> handle_get_boot_snapshot(const app::Call& call);
Result<json> handle_app_status(const app::Call& call);

}  // namespace boot
