#include "skills/startup_sync.h"

#include <filesystem>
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

void done(const util::Stopwatch& timer) {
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

}  // namespace skills
