#include "skills/startup_sync.h"

#include <string>

#include "app/app_state.h"
#include "logs/log.h"
#include "logs/prune.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace skills {

namespace {

void done(const util::Stopwatch& timer) {
  logs::info("boot", "background maintenance done in " + std::to_string(timer.elapsed_ms()) + "ms");
}

// The skill packages and the built-in manifests live in the skill catalogue,
// which is not built yet: nothing to synchronise, and the log says so.
void sync_skill_catalogue() { logs::info("skills", "startup: skill catalogue sync is not available yet"); }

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
  sync_skill_catalogue();
  db.value().release();
  done(timer);
}

}  // namespace skills
