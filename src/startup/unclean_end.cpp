// Marking interrupted work and sweeping leftover files at start.
#include "startup/unclean_end.h"

#include <string>
#include <thread>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/archive_sweep.h"
#include "knowledge/import_writer.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/disk_reserve.h"
#include "platform/sqlite.h"
#include "sessions/attachment_sweep.h"
#include "sessions/composer_drafts.h"
#include "skills/builtins/private_folder.h"
#include "skills/run_folders.h"

namespace startup {

Result<InterruptedWork> mark_interrupted_work(const sqlite::Connection& connection, bool is_zh, int64_t now) {
  InterruptedWork work;
  const std::string reason(i18n::lookup(is_zh, "tasks.interrupted"));
  // All three updates share this transaction; an early return through TRY never reaches the
  // commit, so no table is closed without the others.
  auto transaction = TRY(sqlite::Transaction::begin(connection));
  // Steps first: they are found through their runs, which still read
  // "running" at this point.
  work.run_steps = TRY(connection.execute(
      "UPDATE message_run_steps SET status = 'error', finished_at = COALESCE(finished_at, updated_at), "
      "updated_at = ?2 WHERE status = ?1 OR (status = 'running' AND request_id IN (SELECT request_id FROM "
      "agent_workflow_runs WHERE status IN ('running', ?1)))",
      kLegacyInterruptedStatus, now));
  // The expressions on the right read the row as it was before this statement, so `updated_at`
  // there is still the last activity, not `now`. With started_at 1000, updated_at 4000 and no
  // finish, the run gets finished_at 4000 and latency 3000. MAX with 0 keeps a clock that was set
  // back from giving a negative latency, and an error text already present is kept.
  work.workflow_runs = TRY(connection.execute(
      "UPDATE agent_workflow_runs SET status = 'failed', error_message = CASE WHEN error_message = '' THEN ?2 ELSE "
      "error_message END, finished_at = COALESCE(finished_at, updated_at), latency_ms = COALESCE(latency_ms, "
      "MAX(updated_at - started_at, 0)), updated_at = ?3 WHERE status IN ('running', ?1)",
      kLegacyInterruptedStatus, reason, now));
  // Only the status and an empty error text change here; unlike workflow runs, task runs get no
  // finish time or duration from this repair.
  work.task_runs = TRY(connection.execute(
      "UPDATE task_runs SET status = 'failed', error_message = CASE WHEN error_message = '' THEN ?2 ELSE "
      "error_message END WHERE status IN ('running', ?1)",
      kLegacyInterruptedStatus, reason));
  TRY(transaction.commit());
  return work;
}

// Each step logs its own failure and the next one still runs, so one unreadable folder or a busy
// database does not hold up the rest.
void sweep_leftover_files(AppState& state, std::filesystem::file_time_type cutoff, int64_t started_ms) {
  auto attachments = attachments::sweep_orphan_files(state, cutoff);
  if (!attachments.ok()) {
    logs::warn("boot", "attachment sweep skipped: " + attachments.error());
  } else if (*attachments > 0) {
    logs::info("boot", "removed " + std::to_string(*attachments) + " attachment folders without rows");
  }
  // A document whose import the end cut short goes before the sweep, which
  // then takes its archive copy too.
  auto unfinished = knowledge::import_doc::remove_unfinished_imports(state.db_file, started_ms);
  if (!unfinished.ok()) {
    logs::warn("boot", "unfinished imports not removed: " + unfinished.error());
  } else if (*unfinished > 0) {
    logs::info("boot", "removed " + std::to_string(*unfinished) + " documents whose import was cut short");
  }
  auto archive = knowledge::sweep_orphan_archive_copies(state, cutoff);
  if (!archive.ok()) {
    logs::warn("boot", "knowledge archive sweep skipped: " + archive.error());
  } else if (*archive > 0) {
    logs::info("boot", "removed " + std::to_string(*archive) + " knowledge archive copies without documents");
  }
  sweep_run_folders(state.data_dir_path);
  // Comes last, so that space freed by the sweeps above can count towards the reserve.
  if (!disk_reserve::ensure(state.data_dir_path)) logs::warn("boot", "no room for the disk-space reserve");
}

void sweep_run_folders(const std::filesystem::path& data_dir) {
  skills::run_folders::sweep(skills::run_folders::system_temp());
  // Private folders go to /tmp or /var/tmp where a workspace holds the
  // system's temporary folder.
  for (const char* other : {"/tmp", "/var/tmp"}) {
    std::error_code error;
    // Skips a folder that is the system's temporary folder under another name, since it was swept
    // above, and one that cannot be compared, such as a missing one. With /tmp as the system
    // folder, only /var/tmp is swept in this loop.
    if (std::filesystem::equivalent(other, skills::run_folders::system_temp(), error) || error) continue;
    skills::run_folders::sweep(other);
  }
  const std::filesystem::path inside_data = data_dir / skills::builtins::kPrivateFolderName;
  std::error_code absent;
  // The error_code overload turns a missing or unreadable folder into a plain "no" instead of an
  // exception.
  if (std::filesystem::is_directory(inside_data, absent)) skills::run_folders::sweep(inside_data);
}

void repair_after_unclean_end(const std::shared_ptr<AppState>& state) {
  // Both limits are read here and not on the sweep thread, which may start late: anything made in
  // between is then newer than the limit and is kept. Two clocks are needed because files are
  // compared by file time and documents by milliseconds.
  const auto cutoff = std::filesystem::file_time_type::clock::now();
  const int64_t started_ms = util::now_ms();
  {
    // This scope ends the database lock before the sweep thread is created. Inside it, a failure
    // to keep the drafts does not stop the marking that follows.
    auto db = state->db.lock();
    if (!db.ok()) {
      logs::warn("boot", "interrupted work not marked: " + db.error());
    } else {
      // Texts the composer wrote that the last end cut off on their way.
      if (auto kept = sessions::apply_pending_drafts(**db, state->data_dir_path); !kept.ok()) {
        logs::warn("boot", "unsent texts left by the last end not kept: " + kept.error());
      } else if (*kept > 0) {
        logs::info("boot", "kept " + std::to_string(*kept) + " unsent text(s) the last end cut off on their way");
      }
      auto marked = mark_interrupted_work(**db, i18n::ui_language_is_zh(**db), util::now_ms());
      if (!marked.ok()) {
        logs::warn("boot", "interrupted work not marked: " + marked.error());
      } else if (marked->workflow_runs + marked->run_steps + marked->task_runs > 0) {
        logs::info("boot", "closed work the last end cut short: workflow_runs=" + std::to_string(marked->workflow_runs) +
                               " run_steps=" + std::to_string(marked->run_steps) +
                               " task_runs=" + std::to_string(marked->task_runs));
      }
    }
  }
  // std::thread throws when the system cannot create a thread; caught here, that costs only the
  // sweep and not the start.
  try {
    // The detached thread owns a shared_ptr to the state, so the state stays alive until the sweep
    // ends. Nobody joins the thread or waits for its result.
    std::thread([state, cutoff, started_ms] { sweep_leftover_files(*state, cutoff, started_ms); }).detach();
  } catch (const std::exception& e) {
    logs::warn("boot", std::string("leftover files not swept: ") + e.what());
  }
}

}  // namespace startup
