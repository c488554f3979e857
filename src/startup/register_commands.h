// Installs every subsystem's command handlers into one table.
#pragma once

#include <memory>

#include "app/command.h"

namespace startup {

/// Calls each subsystem's register_commands on `table`. A command whose
/// subsystem has not registered yet keeps the "not available yet" answer.
void register_all_commands(app::CommandTable& table);

/// A fresh table with every registered handler installed.
std::shared_ptr<const app::CommandTable> build_command_table();

}  // namespace startup
