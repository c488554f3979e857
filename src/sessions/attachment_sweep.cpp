// Sweep of attachment folders without rows.
#include "sessions/attachment_sweep.h"

#include <string>
#include <unordered_set>

#include "app/app_state.h"
#include "app/orphan_folders.h"
#include "platform/sqlite.h"
#include "sessions/attachments.h"

namespace attachments {

namespace {

namespace fs = std::filesystem;

// Removes stored attachment folders that have no database row, by reading the known ids and
// handing them to the shared orphan sweep with the store's root and the cutoff. The lock covers
// only the query, not the disk work.
Result<std::unordered_set<std::string>> stored_ids(AppState& state) {
  auto db = TRY(state.db.lock());
  auto ids = TRY(db->query_all("SELECT id FROM message_attachments",
                               [](const sqlite::Statement& row) { return row.column_text(0); }));
  return std::unordered_set<std::string>(ids.begin(), ids.end());
}

}  // namespace

Result<size_t> sweep_orphan_files(AppState& state, fs::file_time_type cutoff) {
  // TRY returns before the sweep is called, so a failed query never passes for an empty set, which
  // would make every folder look orphaned.
  return orphan_folders::sweep({.root = state.data_dir_path / kStoreFolder,
                                .known = TRY(stored_ids(state)),
                                .cutoff = cutoff,
                                .log_area = "boot",
                                .what = "orphan attachment files",
                                .remove_any_empty_group = true});
}

}  // namespace attachments
