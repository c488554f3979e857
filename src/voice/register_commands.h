// Installs the handlers of the voice commands.
#pragma once

namespace app {
class CommandTable;
}

namespace voice {

void register_commands(app::CommandTable& table);

}  // namespace voice
