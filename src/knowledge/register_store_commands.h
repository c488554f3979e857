// Installs the commands of the local knowledge store: bases, documents and
// the document import.
#pragma once

namespace app {
class CommandTable;
}

namespace knowledge {

void register_store_commands(app::CommandTable& table);

}  // namespace knowledge
