// Repair after an unclean end (a crash, a kill, a power cut): work that was
// running when the program ended is closed as failed with the reason that
// the program ended, so nothing stays "running" for ever, and files whose
// rows were never written or are gone are removed. Runs once at start,
// before any job can start new work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/result.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace startup {

/// What an earlier version wrote for work the program's end cut short; such
/// rows are closed the same way as running ones.
inline constexpr const char* kLegacyInterruptedStatus = "interrupted";

struct InterruptedWork {
  int64_t workflow_runs = 0;
  int64_t run_steps = 0;
  int64_t task_runs = 0;
};

/// Closes every workflow run and task run left "running" as "failed" and
/// their still-running steps as "error", in one transaction: a workflow run
/// ends at its last recorded activity and, like a task run, gets the
/// catalogue text "tasks.interrupted" as its error. Steps still "running" of
/// runs that did end keep their status (the page shows them the way their
/// run ended). Fails with the database's text and then changes nothing.
Result<InterruptedWork> mark_interrupted_work(const sqlite::Connection& connection, bool is_zh, int64_t now);

/// Removes documents whose import was cut short (created before
/// `started_ms`), then attachment copies and knowledge archive copies that no
/// row refers to and that were last changed before `cutoff`, and run
/// folders whose program ended (sweep_run_folders), and makes the
/// disk-space reserve when there is room. Logs what it removed; never fails.
void sweep_leftover_files(AppState& state, std::filesystem::file_time_type cutoff, int64_t started_ms);

/// Removes the run folders of tools and converters whose program instance
/// is gone (skills/run_folders.h), from the system's temporary folder and
/// from the data folder's own folder for them. Never fails.
void sweep_run_folders(const std::filesystem::path& data_dir);

/// The setup hook's one call: marks interrupted work now (a failure is a
/// WARN line), then sweeps files on a thread of its own, leaving alone
/// anything made after this call.
void repair_after_unclean_end(const std::shared_ptr<AppState>& state);

}  // namespace startup
