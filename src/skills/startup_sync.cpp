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
#include "skills/confined_run.h"
#include "skills/external_sync.h"

namespace skills {

namespace {

struct Readiness {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
  bool asked = false;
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

/// The catalogue part; answers how long it took. Ends every wait for the
/// catalogue however it goes.
int64_t sync_catalogue_at_start(const std::shared_ptr<AppState>& state) {
  util::Stopwatch timer;
  if (state) {
    if (auto db = state->db.lock(); db.ok()) sync_skill_catalogue(*db.value(), state->data_dir_path);
  }
  mark_catalogue_ready();
  const int64_t took = timer.elapsed_ms();
  logs::info("boot", "skill catalogue synced in " + std::to_string(took) + "ms");
  return took;
}

int64_t prune_logs_at_start(const std::shared_ptr<AppState>& state) {
  util::Stopwatch timer;
  if (!state) return timer.elapsed_ms();
  auto db = state->db.lock();
  if (!db.ok()) return timer.elapsed_ms();
  auto pruned = logs::prune_app_logs(*db.value(), true, util::now_ms());
  if (!pruned.ok()) logs::warn("boot", "background log prune failed: " + pruned.error());
  return timer.elapsed_ms();
}

}  // namespace

void run_startup_sync(const app::AppHandle& app, std::chrono::milliseconds prune_delay) {
  int64_t worked = sync_catalogue_at_start(app.state());
  // Which sandbox runs get is said before the first run needs it.
  execution::log_run_mode_once();
  runtime::sleep_for(prune_delay);
  worked += prune_logs_at_start(app.state());
  logs::info("boot", "background maintenance done in " + std::to_string(worked) + "ms");
}

void expect_startup_sync() {
  Readiness& r = readiness();
  std::lock_guard lock(r.mutex);
  r.pending = true;
  r.asked = false;
}

void ask_for_startup_sync() {
  Readiness& r = readiness();
  {
    std::lock_guard lock(r.mutex);
    r.asked = true;
  }
  r.changed.notify_all();
}

void wait_for_sync_request(std::chrono::milliseconds limit) {
  Readiness& r = readiness();
  std::unique_lock lock(r.mutex);
  r.changed.wait_for(lock, limit, [&] { return r.asked; });
}

CatalogueWait wait_for_catalogue(std::chrono::milliseconds timeout, const std::function<bool()>& stop,
                                 std::chrono::milliseconds slice) {
  Readiness& r = readiness();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(r.mutex);
  // A reply that needs the catalogue before the window is up (a channel
  // message at start) has the sync run now rather than wait for the window.
  if (r.pending && !r.asked) {
    r.asked = true;
    r.changed.notify_all();
  }
  while (r.pending) {
    if (stop && stop()) return CatalogueWait::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return CatalogueWait::TimedOut;
    r.changed.wait_until(lock, std::min(deadline, now + slice));
  }
  return CatalogueWait::Ready;
}

}  // namespace skills
