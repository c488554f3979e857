// The start-up maintenance job: the skill catalogue sync, run as soon as it
// is asked for (the window is up, or a reply waits for the catalogue), and
// the log prune, which waits a little longer so that the page's first
// commands do not wait for the database lock it holds.
#pragma once

#include <chrono>
#include <functional>

#include "app/app_handle.h"

namespace skills {

/// How long after the catalogue sync the log prune waits: the page's first
/// commands come in the second after "boot-ready".
inline constexpr std::chrono::milliseconds kLogPruneDelay{2000};

/// Body of the maintenance thread once the sync is asked for (see
/// wait_for_sync_request): holding the database lock, synchronises the
/// skill packages under the skills root and then the built-in skills (each
/// failure is logged in the area "skills" and the work goes on), which ends
/// every wait for the catalogue, and logs INFO "skill catalogue synced in
/// {}ms" (area "boot"); then sleeps `prune_delay` and, holding the lock
/// again, prunes `app_logs` by age (a failure is the WARN line "background
/// log prune failed: {}"); ends with the INFO line "background maintenance
/// done in {}ms" (area "boot", the time of the work without the sleep), also
/// when no state is registered or the lock is poisoned. Never fails.
void run_startup_sync(const app::AppHandle& app, std::chrono::milliseconds prune_delay = kLogPruneDelay);

// Until the first sync has run, the catalogue may lack the built-in skills
// (a new database has none), and a request routed to one would be told the
// skill is disabled. Setup announces the sync before it starts the job;
// run_startup_sync ends the wait however it ends. Without an announced sync
// (tests, tools) the catalogue counts as ready.

/// Marks the catalogue as waiting for its start-up sync, not yet asked for.
void expect_startup_sync();

/// Asks for the start-up sync now (the page said "boot-ready"). Harmless
/// when none is expected or it has run.
void ask_for_startup_sync();

/// Blocks the maintenance thread until the sync is asked for (by
/// ask_for_startup_sync, or by a reply that waits for the catalogue) or
/// `limit` has passed.
void wait_for_sync_request(std::chrono::milliseconds limit);

/// How a wait for the catalogue ended.
enum class CatalogueWait { Ready, TimedOut, Stopped };

/// Waits up to `timeout` for the start-up sync, asking for it first, and
/// asking `stop` every `slice` whether the caller gave up. Ready at once
/// without a pending sync.
CatalogueWait wait_for_catalogue(std::chrono::milliseconds timeout, const std::function<bool()>& stop,
                                 std::chrono::milliseconds slice = std::chrono::milliseconds(50));

}  // namespace skills
