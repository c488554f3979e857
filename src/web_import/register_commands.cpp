// The web import commands in the command table.
#include "web_import/register_commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "i18n/language.h"
#include "web_import/crawl.h"
#include "web_import/crawl_cancel.h"
#include "web_import/crawl_records.h"
#include "web_import/page_import.h"

namespace web_import {

namespace {

template <class Read>
app::InputReader checking(Read read) {
  return [read](const json& value) -> Status {
    auto parsed = read(value);
    if (!parsed.ok()) return parsed.take_error();
    return {};
  };
}

/// The interface language of a command the table runs without the state:
/// read from the registered state when there is one (English when its lock
/// is poisoned), English before setup.
bool interface_is_zh(const app::AppHandle& app) {
  auto state = app.state();
  if (!state) return false;
  auto db = state->db.lock();
  return db.ok() && i18n::ui_language_is_zh(*db.value());
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_input_reader("WebCrawlConfig", checking(read_config));
  table.set_input_reader("WebCrawlImportInput", checking(read_import_input));
  table.set_handler("preview_web_crawl", [](const app::Call& call) -> Result<json> {
    WebCrawlConfig config = TRY(read_config(call.args.input("config")));
    CrawlSettings settings;
    settings.is_zh = interface_is_zh(call.app);
    return crawl::preview_web_crawl(config, settings);
  });
  table.set_handler("cancel_web_crawl", [](const app::Call&) -> Result<json> {
    return json{{"cancelled", crawl::cancel_running_crawls()}};
  });
  table.set_handler("import_web_crawl", [](const app::Call& call) -> Result<json> {
    WebCrawlImportInput input = TRY(read_import_input(call.args.input("input")));
    return command::import_web_crawl(*call.state, input);
  });
}

}  // namespace web_import
