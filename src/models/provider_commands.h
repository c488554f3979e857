// The page's provider commands (list, create, update, delete) and the
// connection test, with the reader of their input object.
#pragma once

namespace app {
class CommandTable;
}

namespace models {

/// Installs the handlers of list_model_providers, create_model_provider,
/// update_model_provider, delete_model_provider and test_model_connection,
/// and the reader of ModelProviderInput.
void register_commands(app::CommandTable& table);

}  // namespace models
