// Sweep of attachment folders without rows.
#include "sessions/attachment_sweep.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "sessions/attachments.h"

namespace attachments {

namespace {

namespace fs = std::filesystem;

Result<std::unordered_set<std::string>> stored_ids(AppState& state) {
  auto db = TRY(state.db.lock());
  auto ids = TRY(db->query_all("SELECT id FROM message_attachments",
                               [](const sqlite::Statement& row) { return row.column_text(0); }));
  return std::unordered_set<std::string>(ids.begin(), ids.end());
}

/// A real folder (not a link) last changed before the cutoff.
bool is_settled_folder(const fs::directory_entry& entry, fs::file_time_type cutoff) {
  std::error_code error;
  if (entry.is_symlink(error) || !entry.is_directory(error)) return false;
  auto changed = fs::last_write_time(entry.path(), error);
  return !error && changed < cutoff;
}

bool remove_logged(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (!error) return true;
  logs::warn("sessions", "failed to remove orphan attachment files " + paths::display(path) + ": " +
                             oserr::text(error.value()));
  return false;
}

}  // namespace

Result<size_t> sweep_orphan_files(AppState& state, fs::file_time_type cutoff) {
  const fs::path root = state.data_dir_path / kStoreFolder;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(root, error))) return size_t{0};
  const auto known = TRY(stored_ids(state));
  size_t removed = 0;
  for (const auto& session : fs::directory_iterator(root, error)) {
    if (!is_settled_folder(session, cutoff)) continue;
    bool empty = true;
    std::error_code inner;
    for (const auto& attachment : fs::directory_iterator(session.path(), inner)) {
      const std::string id = attachment.path().filename().native();
      if (known.count(id) == 0 && is_settled_folder(attachment, cutoff) && remove_logged(attachment.path())) {
        ++removed;
        continue;
      }
      empty = false;
    }
    // Only a folder this sweep emptied and that is still empty goes: rmdir
    // refuses a folder a new pick has just made something in.
    if (empty && !inner) (void)::rmdir(session.path().c_str());
  }
  return removed;
}

}  // namespace attachments
