// Installs the handlers of the context commands (summary and status).
#pragma once

namespace app {
class CommandTable;
}

namespace context {

void register_commands(app::CommandTable& table);

}  // namespace context
