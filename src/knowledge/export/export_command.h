// The export commands: write a chosen part of the knowledge store into a new
// folder (or ZIP file), and pick the folder to write into.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/archive.h"
#include "knowledge/export/export_model.h"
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

/// What an export reads in its turn: the language, the formats and the
/// scope's tree, read under one hold of the database lock, and a hold on the
/// archive copies the tree names when source files are asked for.
struct ExportSnapshot {
  bool is_zh = false;
  std::vector<std::string> formats;
  std::vector<ExportBase> tree;
  std::unique_ptr<ArchiveReadHold> sources_hold;
};

/// The reading part of an export, which must run before anything called
/// after the export can change the store. Fails (catalogue texts) without
/// formats or with nothing in scope, or with the database's text.
Result<ExportSnapshot> read_export(AppState& state, const ExportRequest& request);

/// The writing part, which needs no place in line: creates the folder in the
/// output folder (default knowledge/exports), copies source files when
/// asked, writes README.md, manifest.json and the requested formats, and
/// packs a ZIP file when asked (the folder is then removed). Answers the
/// export id, the output path, its folder, the counts and the time. A
/// failure leaves what was written.
Result<json> write_export(AppState& state, const ExportRequest& request, ExportSnapshot snapshot);

/// Both parts at once.
Result<json> run_export(AppState& state, const ExportRequest& request);

/// Shows the folder picker starting in knowledge/exports; answers the chosen
/// path, or null when cancelled.
Result<json> select_knowledge_export_directory(AppState& state, Shell& shell);

}  // namespace knowledge::exports
