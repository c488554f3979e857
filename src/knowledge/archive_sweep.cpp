// Sweep of archive copies without rows.
#include "knowledge/archive_sweep.h"

#include <string>
#include <unordered_set>

#include "app/app_state.h"
#include "app/orphan_folders.h"
#include "knowledge/archive.h"
#include "platform/sqlite.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

/// The folder names of every stored document. A document is matched by its
/// own folder alone, not by its base's, so a copy is never taken from a
/// document whose base was changed after its import.
Result<std::unordered_set<std::string>> document_folders(AppState& state) {
  auto db = TRY(state.db.lock());
  auto ids = TRY(db->query_all("SELECT id FROM knowledge_documents",
                               [](const sqlite::Statement& row) { return row.column_text(0); }));
  std::unordered_set<std::string> folders;
  for (const auto& id : ids) folders.insert(import_doc::slug(id));
  return folders;
}

}  // namespace

Result<size_t> sweep_orphan_archive_copies(AppState& state, fs::file_time_type cutoff) {
  return orphan_folders::sweep({.root = state.data_dir_path / "knowledge" / "sources",
                                .known = TRY(document_folders(state)),
                                .cutoff = cutoff,
                                .log_area = "knowledge",
                                .what = "orphan archive copy"});
}

}  // namespace knowledge
