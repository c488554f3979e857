// Removal of record folders without rows.
#include "app/orphan_folders.h"

#include <unistd.h>

#include <system_error>

#include "logs/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace orphan_folders {

namespace {

namespace fs = std::filesystem;

/// A real folder (not a link) last changed before the cutoff.
bool is_settled_folder(const fs::directory_entry& entry, fs::file_time_type cutoff) {
  std::error_code error;
  if (entry.is_symlink(error) || !entry.is_directory(error)) return false;
  auto changed = fs::last_write_time(entry.path(), error);
  return !error && changed < cutoff;
}

bool remove_logged(const Sweep& sweep, const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (!error) return true;
  logs::warn(sweep.log_area, "failed to remove " + std::string(sweep.what) + " " + paths::display(path) + ": " +
                                 oserr::text(error.value()));
  return false;
}

}  // namespace

size_t sweep(const Sweep& sweep) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(sweep.root, error))) return 0;
  size_t removed = 0;
  for (const auto& group : fs::directory_iterator(sweep.root, error)) {
    if (!is_settled_folder(group, sweep.cutoff)) continue;
    bool empty = true;
    size_t removed_here = 0;
    std::error_code inner;
    for (const auto& record : fs::directory_iterator(group.path(), inner)) {
      const std::string name = record.path().filename().native();
      if (sweep.known.count(name) == 0 && is_settled_folder(record, sweep.cutoff) &&
          remove_logged(sweep, record.path())) {
        ++removed_here;
        continue;
      }
      empty = false;
    }
    removed += removed_here;
    if (empty && !inner && (removed_here > 0 || sweep.remove_any_empty_group)) (void)::rmdir(group.path().c_str());
  }
  return removed;
}

}  // namespace orphan_folders
