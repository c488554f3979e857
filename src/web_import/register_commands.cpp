// The web import commands in the command table.
#include "web_import/register_commands.h"

#include "app/command.h"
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

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_input_reader("WebCrawlConfig", checking(read_config));
  table.set_input_reader("WebCrawlImportInput", checking(read_import_input));
  table.set_handler("preview_web_crawl", [](const app::Call& call) -> Result<json> {
    WebCrawlConfig config = TRY(read_config(call.args.input("config")));
    return crawl::preview_web_crawl(config);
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
