// Source-file copies of an export.
#include "knowledge/export/export_sources.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "knowledge/archive.h"
#include "knowledge/export/export_files.h"

namespace knowledge::exports {

namespace {

namespace fs = std::filesystem;

bool lies_under(const fs::path& path, const fs::path& root) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

/// The canonical path of a stored file path. A relative path would resolve
/// against wherever the program was started, which names no stored file:
/// it counts as missing.
std::optional<fs::path> resolve_stored(const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  fs::path path(stored);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::string file_warning(bool is_zh, std::string_view key, const std::string& file_name) {
  return i18n::format_with_text(is_zh, key, "file", file_name);
}

/// Copies one document's file; true when it was copied.
Result<bool> copy_one(const fs::path& root, const fs::path& folder, const ExportBase& base,
                      const ExportDocument& document, bool include_external, std::vector<std::string>& warnings,
                      bool is_zh) {
  auto resolved = resolve_stored(document.filePath);
  if (!resolved) {
    warnings.push_back(file_warning(is_zh, "knowledge.export.sourceMissing", document.fileName));
    return false;
  }
  if (!include_external && !lies_under(*resolved, root)) {
    warnings.push_back(file_warning(is_zh, "knowledge.export.externalSkipped", document.fileName));
    return false;
  }
  std::error_code error;
  if (!fs::is_regular_file(*resolved, error)) return false;
  const fs::path target = folder / source_relative_path(base, document);
  fs::create_directories(target.parent_path(), error);
  if (error) return fail(io_error_text(error));
  fs::copy_file(*resolved, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    warnings.push_back(std::string(i18n::lookup(is_zh, "knowledge.export.copySourceFailed")) + ": " +
                       document.fileName + " (" + io_error_text(error) + ")");
    return false;
  }
  return true;
}

}  // namespace

std::string source_relative_path(const ExportBase& base, const ExportDocument& document) {
  return "sources/" + export_name(base.id, "base") + "/" + export_name(document.id, "doc") + "/" +
         import_doc::safe_file_name_of(document.fileName, document.id);
}

std::vector<ExportBase> portable_source_paths(std::vector<ExportBase> bases, bool include_source_files) {
  for (auto& base : bases) {
    for (auto& document : base.documents) {
      document.filePath = include_source_files ? source_relative_path(base, document) : document.fileName;
      for (auto& chunk : document.chunks) chunk.source = document.filePath;
    }
  }
  return bases;
}

Result<int64_t> copy_source_files(const fs::path& archive_root, const fs::path& folder,
                                  const std::vector<ExportBase>& bases, bool include_external,
                                  std::vector<std::string>& warnings, bool is_zh) {
  std::error_code error;
  const fs::path root = fs::canonical(archive_root, error);
  if (error) {
    return fail(std::string(i18n::lookup(is_zh, "knowledge.export.sourceDirMissing")) + ": " + io_error_text(error));
  }
  int64_t copied = 0;
  for (const auto& base : bases) {
    for (const auto& document : base.documents) {
      if (TRY(copy_one(root, folder, base, document, include_external, warnings, is_zh))) ++copied;
    }
  }
  return copied;
}

}  // namespace knowledge::exports
