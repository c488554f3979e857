// Installs the handlers of the conversation-engine commands.
#pragma once

namespace app {
class CommandTable;
}

namespace chat {

void register_commands(app::CommandTable& table);

}  // namespace chat
