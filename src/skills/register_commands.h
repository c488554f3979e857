// Installs the skill catalogue's command handlers.
#pragma once

namespace app {
class CommandTable;
}

namespace skills {

void register_commands(app::CommandTable& table);

}  // namespace skills
