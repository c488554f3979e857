// The conversation-engine commands in the command table.
#include "chat/register_commands.h"

#include "app/command.h"
#include "chat/registry.h"

namespace chat {

void register_commands(app::CommandTable& table) {
  table.set_handler("cancel_generation", [](const app::Call& call) -> Result<json> {
    TRY(cancel_generation(call.args.text("requestId")));
    return json(nullptr);
  });
}

}  // namespace chat
