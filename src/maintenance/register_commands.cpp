// The maintenance command handlers.
#include "maintenance/register_commands.h"

#include "app/command.h"
#include "maintenance/log_viewer.h"
#include "maintenance/token_stats.h"
#include "maintenance/update_check.h"
#include "maintenance/update_download.h"
#include "platform/paths.h"

namespace maintenance {

namespace {

/// An input reader for the table that checks what `read` would refuse.
template <class Read>
app::InputReader checking(Read read) {
  return [read](const json& value) -> Status {
    auto parsed = read(value);
    if (!parsed.ok()) return parsed.take_error();
    return {};
  };
}

void register_update_commands(app::CommandTable& table) {
  table.set_handler("check_for_update", [](const app::Call& call) -> Result<json> {
    return update::to_json(TRY(update::check_manifest(*call.state)));
  });
  table.set_handler("dismiss_update", [](const app::Call& call) -> Result<json> {
    TRY(update::dismiss_update(*call.state, call.args.text("version")));
    return json(nullptr);
  });
  table.set_handler("download_and_open_update", [](const app::Call& call) -> Result<json> {
    auto package = TRY(update::download_and_open_update(*call.state, call.shell));
    return json(paths::display(package));
  });
}

void register_stats_commands(app::CommandTable& table) {
  table.set_input_reader("TokenUsageQuery", checking(stats::read_query));
  table.set_handler("get_token_usage_stats", [](const app::Call& call) -> Result<json> {
    auto query = TRY(stats::read_query(call.args.input("query")));
    return stats::get_token_usage_stats(*call.state, query);
  });
}

void register_log_commands(app::CommandTable& table) {
  table.set_input_reader("AppLogQuery", checking(log_viewer::read_query));
  table.set_handler("list_app_logs", [](const app::Call& call) -> Result<json> {
    auto query = TRY(log_viewer::read_query(call.args.input("query")));
    return log_viewer::list_app_logs(*call.state, query);
  });
  table.set_handler("list_app_log_areas",
                    [](const app::Call& call) { return log_viewer::list_app_log_areas(*call.state); });
  table.set_handler("clear_app_logs", [](const app::Call& call) -> Result<json> {
    TRY(log_viewer::clear_app_logs(*call.state));
    return json(nullptr);
  });
}

}  // namespace

void register_commands(app::CommandTable& table) {
  register_update_commands(table);
  register_stats_commands(table);
  register_log_commands(table);
}

}  // namespace maintenance
