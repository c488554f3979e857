// The Feishu long-connection worker: a Node.js child process kept in
// AppState::feishu_worker that holds the platform's persistent event
// connection and forwards message events to the local Feishu route.
//
//   restart -> (task) read channel -> absent? stop old worker, stay empty
//           -> write the self-contained script, find node (old worker still
//              running) -> stop old worker -> start node -> filtered output
//              readers -> keep in slot
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "logs/area.h"

struct AppState;

namespace feishu_long_connection {

inline constexpr logs::Area kLogArea = "feishu_ws";
/// The worker bundled with its SDK into one script that needs no package
/// beside it (built from workers/).
inline constexpr std::string_view kScriptName = "feishu-long-connection.bundle.cjs";

/// Places run_worker on the async runtime and returns at once.
void restart(const app::AppHandle& app);

/// The launch itself: every outcome ends in a log line of kLogArea.
void run_worker(const app::AppHandle& app, AppState& state);

/// The text to log for one output line of the worker, or nothing (blank
/// lines, Node's deprecation notices and the pieces of the SDK's banner).
std::optional<std::string> filter_output_line(std::string_view line);

/// Body of a reader thread: logs each filtered line of `fd` at `level`
/// ("INFO" or "WARN") until the end, a read error or a non-UTF-8 line.
void pump_output(int fd, std::string_view level);

}  // namespace feishu_long_connection
