// The export commands in the command table.
#pragma once

namespace app {
class CommandTable;
}

namespace markdown_export {

void register_commands(app::CommandTable& table);

}  // namespace markdown_export
