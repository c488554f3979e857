// The setup hook: turns a bare shell into the running workspace. It resolves
// and creates the data directory, points the log at the database, opens and
// migrates the database, builds and registers AppState, and starts the
// background jobs in their fixed order. Every step is a "boot" log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/channel_server.h"
#include "chat/program_end.h"
#include "platform/child_groups.h"
#include "platform/result.h"
#include "skills/startup_sync.h"
#include "startup/index_rebuild_job.h"
#include "startup/startup_jobs.h"
#include "tasks/scheduler.h"

struct AppState;

namespace startup {

/// The delays of the background jobs; tests shorten them.
struct SetupOptions {
  /// How long the log prune waits after the skill catalogue sync.
  std::chrono::milliseconds log_prune_delay = skills::kLogPruneDelay;
  std::chrono::milliseconds channel_autostart_delay = boot::kChannelAutostartDelay;
  std::chrono::milliseconds window_fallback_delay = boot::kWindowFallbackDelay;
  std::chrono::milliseconds scheduler_period = tasks::kSchedulerPeriod;
  std::chrono::milliseconds index_rebuild_wait = boot::kIndexRebuildWait;
  /// Longest wait of the catalogue sync for "boot-ready" or for a reply
  /// that needs the catalogue; then it runs anyway.
  std::chrono::milliseconds boot_ready_wait = boot::kBootReadyWait;
  uint16_t webhook_port = channel_server::listen_port();  // 0: any free port
};

/// Runs the hook on the calling thread (the window runs it first on its
/// command thread) and returns the registered state. Fails with "unknown
/// path", the directory-creation error text, the database's error text, or
/// "common.databaseTooNew" (both versions named) for a database a newer
/// version wrote, which is left without a byte changed;
/// nothing done before the failure is undone, and no job has been started
/// when the database fails.
Result<std::shared_ptr<AppState>> run_setup(const app::AppHandle& app, const SetupOptions& options = {});

/// How long the way out gives channel turns, past the replies' own wait, to
/// put themselves back once their stopped reply is stored.
inline constexpr std::chrono::milliseconds kTurnPutBackWait{250};

/// The end of the program: every running reply is stopped and stores what
/// it has, marked incomplete (chat/program_end.h), while every child
/// process group the program started (MCP servers, tools, converters, the
/// recogniser, the browser worker, the channel workers) gets SIGTERM,
/// `grace` to end, then SIGKILL; launches under way are waited for and later
/// ones refused. The replies are waited for up to `reply_wait` from the
/// start, and the channel turns they belong to (which put themselves back
/// for the next start) up to kTurnPutBackWait longer. Then the
/// channel-worker slots are closed, so a worker launch still under way
/// leaves nothing behind. Never fails; a worker that cannot be stopped or a
/// reply or turn not done in time is a WARN line of its area.
void stop_children(const app::AppHandle& app, std::chrono::milliseconds grace = child_groups::kStopGrace,
                   std::chrono::milliseconds reply_wait = chat::program_end::kReplyStoreWait);

/// The text the process ends with when setup fails:
/// "Failed to setup app: error encountered during setup hook: <error>".
std::string setup_failure_message(std::string_view error);

}  // namespace startup
