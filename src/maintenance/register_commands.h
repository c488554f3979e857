// The maintenance commands in the command table: update check, dismissal,
// download and opening; token-usage statistics; the log viewer.
#pragma once

namespace app {
class CommandTable;
}

namespace maintenance {

void register_commands(app::CommandTable& table);

}  // namespace maintenance
