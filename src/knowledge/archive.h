// The archive copies of imported documents under "knowledge/sources": the
// two naming rules of their folders and files, and their removal when the
// documents go away. Layout: sources/<slug of base id>/<slug of document
// id>/<safe file name>, one folder per document holding its file only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge {

namespace import_doc {

/// A folder name from `text`: ASCII letters, digits and "-" stay, every
/// other character becomes "_", underscores at both ends go; never empty
/// ("item" when nothing is left).
std::string slug(std::string_view text);

/// The last name of `path` (the one before a trailing separator) made safe
/// to create inside a folder: trimmed, "/", "\\", control characters and
/// format characters (bidirectional overrides, zero-width ones) as "_", dots
/// at both ends removed. `fallback` unchanged when nothing is
/// left, for a root, "." or "..", and for a name that is not UTF-8.
std::string safe_file_name_of(std::string_view path, std::string_view fallback);

}  // namespace import_doc

/// Removes the folder of each stored archive path that lies, after resolving
/// links, exactly two levels below "<data_dir>/knowledge/sources" (a
/// document's own folder). Paths elsewhere, missing files and a missing
/// sources folder are skipped silently; a failed removal is only logged
/// (WARN, "knowledge"). While an ArchiveReadHold is alive the removal waits
/// for the last one to end. Never fails its caller.
void remove_archived_sources(const std::filesystem::path& data_dir, const std::vector<std::string>& stored_paths);

/// Keeps archive copies from being removed while it lives. An export takes
/// one in its turn, before it leaves its place in line, and copies the files
/// later: a document deleted after the export was called is still copied
/// whole. Removals asked for meanwhile run when the last hold ends (a crash
/// before that leaves them to the start-up sweep of folders no row names).
class ArchiveReadHold {
 public:
  ArchiveReadHold();
  ~ArchiveReadHold();
  ArchiveReadHold(const ArchiveReadHold&) = delete;
  ArchiveReadHold& operator=(const ArchiveReadHold&) = delete;
};

}  // namespace knowledge
