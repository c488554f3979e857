// Installs the handlers of the session and message-history commands.
#pragma once

namespace app {
class CommandTable;
}

namespace sessions {

void register_commands(app::CommandTable& table);

}  // namespace sessions
