#include "skills/startup_sync.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "logs/log.h"
#include "logs/prune.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "skills/builtin_sync.h"
#include "skills/external_sync.h"

namespace skills {

namespace {

struct Readiness {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
};

Readiness& readiness() {
  // Never destroyed: a request may still wait while the process exits.
  static auto* state = new Readiness();
  return *state;
}

void mark_catalogue_ready() {
  Readiness& r = readiness();
  {
    std::lock_guard lock(r.mutex);
    r.pending = false;
  }
  r.changed.notify_all();
}

void done(const util::Stopwatch& timer) {
  mark_catalogue_ready();
  logs::info("boot", "background maintenance done in " + std::to_string(timer.elapsed_ms()) + "ms");
}

/// Packages first, then built-ins: a package that took a built-in's name
/// is turned back into the built-in in the same run. Each step's failure is
/// logged and the next still runs.
void sync_skill_catalogue(const sqlite::Connection& connection, const std::filesystem::path& data_dir) {
  auto synced = sync_external_skills(connection, data_dir);
  if (!synced.ok()) {
    logs::error("skills", "startup: external skill sync failed: " + synced.error());
  } else if (*synced > 0) {
    logs::info("skills", "startup: synced " + std::to_string(*synced) + " external skill(s)");
  }
  auto builtins = sync_builtin_skills(connection);
  if (!builtins.ok()) logs::warn("skills", "builtin skill sync failed: " + builtins.error());
}

}  // namespace

void run_startup_sync(const app::AppHandle& app, std::chrono::milliseconds delay) {
  runtime::sleep_for(delay);
  util::Stopwatch timer;
  auto state = app.state();
  if (!state) return done(timer);
  auto db = state->db.lock();
  if (!db.ok()) return done(timer);
  auto pruned = logs::prune_app_logs(*db.value(), true, util::now_ms());
  if (!pruned.ok()) logs::warn("boot", "background log prune failed: " + pruned.error());
  sync_skill_catalogue(*db.value(), state->data_dir_path);
  db.value().release();
  done(timer);
}

void expect_startup_sync() {
  Readiness& r = readiness();
  std::lock_guard lock(r.mutex);
  r.pending = true;
}

CatalogueWait wait_for_catalogue(std::chrono::milliseconds timeout, const std::function<bool()>& stop,
                                 std::chrono::milliseconds slice) {
  Readiness& r = readiness();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(r.mutex);
  while (r.pending) {
    if (stop && stop()) return CatalogueWait::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return CatalogueWait::TimedOut;
    r.changed.wait_until(lock, std::min(deadline, now + slice));
  }
  return CatalogueWait::Ready;
}

}  // namespace skills
