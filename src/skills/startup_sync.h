// The start-up maintenance job: log pruning and the skill catalogue sync,
// run once shortly after start so the window comes up first.
#pragma once

#include <chrono>

#include "app/app_handle.h"

namespace skills {

inline constexpr std::chrono::milliseconds kStartupSyncDelay{2000};

/// Body of the maintenance thread: sleeps `delay`, then, holding the database
/// lock, prunes `app_logs` by age (a failure is the WARN line "background log
/// prune failed: {}" and the work goes on), synchronises the skill packages
/// under the skills root and then the built-in skills (each failure is
/// logged in the area "skills" and the work goes on); ends
/// with the INFO line "background maintenance done in {}ms" (area "boot"),
/// also when no state is registered or the lock is poisoned. Never fails.
void run_startup_sync(const app::AppHandle& app, std::chrono::milliseconds delay = kStartupSyncDelay);

}  // namespace skills
