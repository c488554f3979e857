// The export commands: write a chosen part of the knowledge store into a new
// folder (or ZIP file), and pick the folder to write into.
#pragma once

#include <filesystem>
#include <string_view>

#include "knowledge/export/export_request.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace knowledge::exports {

/// The export folder's name before any number that makes it unique.
inline constexpr const char* kExportFolderPrefix = "Veltrin-knowledge-";
/// How many numbered names ("<name>-2" ... "<name>-100") are tried.
inline constexpr int kLastExportFolderNumber = 100;

/// `parent`/`name` when nothing is there, else the first free "<name>-<n>"
/// for n from 2 to 100; "knowledge.export.uniqueDirFailed" when all are
/// taken. Creates nothing.
Result<std::filesystem::path> unique_export_dir(const std::filesystem::path& parent, std::string_view name,
                                                bool is_zh);

/// Runs one export: resolves the scope under the database lock (and only
/// that), then creates the folder in the output folder (default
/// knowledge/exports), copies source files when asked, writes README.md,
/// manifest.json and the requested formats, and packs a ZIP file when asked
/// (the folder is then removed). Answers the export id, the output path, its
/// folder, the counts and the time. A failure leaves what was written.
Result<json> run_export(AppState& state, const ExportRequest& request);

/// Shows the folder picker starting in knowledge/exports; answers the chosen
/// path, or null when cancelled.
Result<json> select_knowledge_export_directory(AppState& state, Shell& shell);

}  // namespace knowledge::exports
