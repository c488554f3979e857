// The web import commands in the command table.
#pragma once

namespace app {
class CommandTable;
}

namespace web_import {

/// Installs "preview_web_crawl", "cancel_web_crawl" (stops every running
/// preview; answers {"cancelled": <how many>}) and "import_web_crawl" with
/// the readers of their input records.
void register_commands(app::CommandTable& table);

}  // namespace web_import
