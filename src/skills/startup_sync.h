// The start-up maintenance job: log pruning and the skill catalogue sync,
// run once shortly after the window is up, so the page's first commands do
// not wait for the database lock it holds.
#pragma once

#include <chrono>
#include <functional>

#include "app/app_handle.h"

namespace skills {

inline constexpr std::chrono::milliseconds kStartupSyncDelay{2000};

/// Body of the maintenance thread (setup starts it once the page has said
/// "boot-ready"): sleeps `delay`, then, holding the database
/// lock, prunes `app_logs` by age (a failure is the WARN line "background log
/// prune failed: {}" and the work goes on), synchronises the skill packages
/// under the skills root and then the built-in skills (each failure is
/// logged in the area "skills" and the work goes on); ends
/// with the INFO line "background maintenance done in {}ms" (area "boot"),
/// also when no state is registered or the lock is poisoned. Never fails.
void run_startup_sync(const app::AppHandle& app, std::chrono::milliseconds delay = kStartupSyncDelay);

// Until the first sync has run, the catalogue may lack the built-in skills
// (a new database has none), and a request routed to one would be told the
// skill is disabled. Setup announces the sync before it starts the job;
// run_startup_sync ends the wait however it ends. Without an announced sync
// (tests, tools) the catalogue counts as ready.

/// Marks the catalogue as waiting for its start-up sync.
void expect_startup_sync();

/// How a wait for the catalogue ended.
enum class CatalogueWait { Ready, TimedOut, Stopped };

/// Waits up to `timeout` for the start-up sync, asking `stop` every
/// `slice` whether the caller gave up. Ready at once without a pending sync.
CatalogueWait wait_for_catalogue(std::chrono::milliseconds timeout, const std::function<bool()>& stop,
                                 std::chrono::milliseconds slice = std::chrono::milliseconds(50));

}  // namespace skills
