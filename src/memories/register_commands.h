// Installs the handlers of the agent-memory commands.
#pragma once

namespace app {
class CommandTable;
}

namespace memories {

void register_commands(app::CommandTable& table);

}  // namespace memories
