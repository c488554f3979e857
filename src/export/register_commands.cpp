// The export commands in the command table.
#include "export/register_commands.h"

#include "app/command.h"
#include "export/markdown_file.h"

namespace markdown_export {

void register_commands(app::CommandTable& table) {
  table.set_handler("export_markdown_file", [](const app::Call& call) {
    return export_markdown_file(call.shell, call.args.text("defaultFileName"), call.args.text("content"));
  });
}

}  // namespace markdown_export
