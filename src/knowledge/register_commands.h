// Installs the knowledge commands that exist so far into the command table;
// the rest keep the table's "not available yet" answer.
#pragma once

namespace app {
class CommandTable;
}

namespace knowledge {

void register_commands(app::CommandTable& table);

}  // namespace knowledge
