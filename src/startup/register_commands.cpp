// Every subsystem's command handlers, installed into one table.
#include "startup/register_commands.h"

#include "channels/channel_commands.h"
#include "chat/register_commands.h"
#include "context/register_commands.h"
#include "export/register_commands.h"
#include "knowledge/register_commands.h"
#include "maintenance/register_commands.h"
#include "mcp/register_commands.h"
#include "memories/register_commands.h"
#include "models/agent_commands.h"
#include "models/provider_commands.h"
#include "sessions/register_commands.h"
#include "settings/commands.h"
#include "skills/register_commands.h"
#include "startup/boot_snapshot.h"
#include "startup/run_sandbox.h"
#include "tasks/task_commands.h"
#include "voice/register_commands.h"
#include "web_import/register_commands.h"

namespace startup {

// Fills a caller's command table by passing the same reference through one registration function
// after another, then binds three boot handlers directly by name. build_command_table runs that
// pass on a new table and hands it out behind a pointer to const, so the handlers are in place
// before the table is shared and holders of that pointer cannot add more through it.
void register_all_commands(app::CommandTable& table) {
  // One line per subsystem.
  models::register_commands(table);
  agents::register_commands(table);
  knowledge::register_commands(table);
  tasks::register_commands(table);
  settings::register_commands(table);
  sessions::register_commands(table);
  chat::register_commands(table);
  context::register_commands(table);
  memories::register_commands(table);
  mcp::register_commands(table);
  skills::register_commands(table);
  markdown_export::register_commands(table);
  voice::register_commands(table);
  web_import::register_commands(table);
  channels::commands::register_commands(table);
  maintenance::register_commands(table);
  // The boot handlers are bound here one by one, with no register_commands of their own in this
  // pass, so a further boot command needs its own line.
  table.set_handler("get_boot_snapshot", boot::handle_get_boot_snapshot);
  table.set_handler("app_status", boot::handle_app_status);
  table.set_handler("get_run_sandbox", boot::handle_get_run_sandbox);
}

std::shared_ptr<const app::CommandTable> build_command_table() {
  // Non-const because registration writes to it; the return converts the pointer to const and
  // shares the same table without copying it.
  auto table = std::make_shared<app::CommandTable>();
  register_all_commands(*table);
  return table;
}

}  // namespace startup
