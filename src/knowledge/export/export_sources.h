// Copies of the exported documents' source files inside the export, and the
// rewrite that keeps absolute paths of this machine out of the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/export/export_model.h"
#include "platform/result.h"

namespace knowledge::exports {

/// "sources/<base>/<document>/<file>": where a document's source file goes
/// inside the export.
std::string source_relative_path(const ExportBase& base, const ExportDocument& document);

/// A copy of the tree in which every document's file path, and every one of
/// its chunks' sources, is the path inside the export (with source files) or
/// the bare file name (without).
std::vector<ExportBase> portable_source_paths(std::vector<ExportBase> bases, bool include_source_files);

/// Copies each document's stored file into the export's sources folder.
/// Files outside the archive root are copied only when `include_external`;
/// missing, external and uncopyable files add a warning (UI language) and
/// are skipped. Answers the number copied. Fails when the archive root does
/// not resolve ("knowledge.export.sourceDirMissing: <error>") or a folder
/// cannot be created.
Result<int64_t> copy_source_files(const std::filesystem::path& archive_root, const std::filesystem::path& folder,
                                  const std::vector<ExportBase>& bases, bool include_external,
                                  std::vector<std::string>& warnings, bool is_zh);

}  // namespace knowledge::exports
