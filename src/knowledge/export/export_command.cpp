// Running a knowledge export.
#include "knowledge/export/export_command.h"

#include "app/app_config.h"
#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/dirs.h"
#include "knowledge/export/export_files.h"
#include "knowledge/export/export_query.h"
#include "knowledge/export/export_sources.h"
#include "knowledge/export/export_writers.h"
#include "knowledge/export/export_zip.h"
#include "knowledge/export/markdown_layout.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

namespace fs = std::filesystem;

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// A folder that already exists is no error, so write_export can call this for a chosen output
// folder as well as for a new one.
Status make_dirs(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(io_error_text(error));
  return {};
}

/// The folder the export is created in: the request's, or knowledge/exports.
fs::path output_folder(const ExportRequest& request, const fs::path& knowledge_root) {
  // A missing or blank outputDir means the default; other text is trimmed and used as it stands,
  // so a relative path counts from the current folder.
  std::string chosen = text::trim(request.outputDir.value_or(""));
  if (!chosen.empty()) return fs::path(chosen);
  return knowledge_root / "exports";
}

ExportInfo export_info(const ExportRequest& request, const std::vector<std::string>& formats, int64_t created_at) {
  ExportInfo info;
  info.id = ids::new_prefixed_id("knowledge_export");
  info.createdAt = created_at;
  info.scope = scope_label(request.scope);
  info.formats = formats;
  info.includeMetadata = request.includeMetadata;
  info.includeDisabledChunks = request.includeDisabledChunks;
  info.includeSourceFiles = request.includeSourceFiles;
  info.includeExternalSourceFiles = request.includeExternalSourceFiles;
  info.zip = request.zip;
  return info;
}

Status write_outputs(const fs::path& folder, const ExportManifest& manifest, const std::vector<std::string>& formats,
                     bool include_metadata, bool is_zh) {
  // README and manifest are written whatever the formats. The first failure ends the run and
  // leaves the files written before it in the folder.
  TRY(write_readme(folder, manifest, is_zh));
  TRY(write_manifest(folder / "manifest.json", manifest));
  if (has_format(formats, "markdown")) {
    TRY(write_markdown(folder, manifest.bases, markdown_layout(manifest.bases), include_metadata, is_zh));
  }
  if (has_format(formats, "json")) TRY(write_backup(folder, manifest));
  if (has_format(formats, "jsonl")) TRY(write_chunks_jsonl(folder, manifest.bases));
  if (has_format(formats, "txt")) TRY(write_corpus_text(folder, manifest.bases, is_zh));
  return {};
}

/// Packs the folder into "<name>.zip" (made free) beside it and removes the
/// folder; answers the ZIP file's path.
Result<fs::path> pack(const fs::path& output, const fs::path& folder, const std::string& name) {
  // `name` is the plain export name, so a folder that had to become "<name>-2" is still packed as
  // "<name>.zip" if that is free. The ZIP lies beside the folder, which keeps it out of its own
  // contents.
  fs::path zip_path = unique_file_path(output, name + ".zip");
  TRY(zip_directory(folder, zip_path));
  std::error_code error;
  // Reached only once the ZIP is written: a failed packing leaves the unpacked folder in place.
  fs::remove_all(folder, error);
  if (error) return fail(io_error_text(error));
  return zip_path;
}

json export_result(const ExportInfo& info, const fs::path& path, const fs::path& output, const ExportSummary& summary) {
  json out = json::object();
  out["exportId"] = info.id;
  out["path"] = paths::display(path);
  // The folder to show is the one holding the result: "/out/a.zip" gives "/out".
  out["openedPath"] = paths::display(path.has_parent_path() ? path.parent_path() : output);
  out["baseCount"] = summary.baseCount;
  out["documentCount"] = summary.documentCount;
  out["chunkCount"] = summary.chunkCount;
  out["sourceFileCount"] = summary.sourceFileCount;
  out["createdAt"] = info.createdAt;
  return out;
}

}  // namespace

// Picks a name without creating it; the caller makes the folder. The plain name counts as the
// first, so numbering starts at 2: with "x" and "x-2" taken the answer is "x-3". After
// kLastExportFolderNumber it gives up with an error.
Result<fs::path> unique_export_dir(const fs::path& parent, std::string_view name, bool is_zh) {
  auto is_free = [](const fs::path& candidate) {
    std::error_code error;
    return !fs::exists(fs::symlink_status(candidate, error));
  };
  fs::path candidate = parent / std::string(name);
  if (is_free(candidate)) return candidate;
  for (int n = 2; n <= kLastExportFolderNumber; ++n) {
    candidate = parent / (std::string(name) + "-" + std::to_string(n));
    if (is_free(candidate)) return candidate;
  }
  return catalogue_error(is_zh, "knowledge.export.uniqueDirFailed");
}

Result<ExportSnapshot> read_export(AppState& state, const ExportRequest& request) {
  ExportSnapshot snapshot;
  snapshot.formats = normalize_formats(request.formats);
  {
    // Only the reads need the shared connection; copying, writing and packing
    // work on the tree in memory and on files, and may take long.
    auto db = TRY(state.db.lock());
    snapshot.is_zh = i18n::ui_language_is_zh(*db);
    // Waits until here because the message needs the interface language from the database, yet
    // comes before resolve_scope so that a request without formats reads no tree.
    if (snapshot.formats.empty()) return catalogue_error(snapshot.is_zh, "knowledge.export.formatRequired");
    snapshot.tree = TRY(resolve_scope(*db, request, snapshot.is_zh));
  }
  if (snapshot.tree.empty()) return catalogue_error(snapshot.is_zh, "knowledge.export.empty");
  // Moves along inside the snapshot, so it lasts until write_export resets it or an early return
  // there destroys the snapshot.
  if (request.includeSourceFiles) snapshot.sources_hold = std::make_unique<ArchiveReadHold>();
  return snapshot;
}

Result<json> write_export(AppState& state, const ExportRequest& request, ExportSnapshot snapshot) {
  const bool is_zh = snapshot.is_zh;
  // A reference into the by-value snapshot, which lives until this function returns; the tree is
  // moved out of it instead.
  const std::vector<std::string>& formats = snapshot.formats;
  std::vector<ExportBase> tree = std::move(snapshot.tree);
  const fs::path knowledge_root = TRY(ensure_knowledge_dirs(state.data_dir_path));
  const fs::path output = output_folder(request, knowledge_root);
  TRY(make_dirs(output));
  // Taken once, so the manifest, the folder name and the answer carry the same time.
  const int64_t created_at = util::now_ms();
  ExportManifest manifest;
  manifest.info = export_info(request, formats, created_at);
  const std::string name = kExportFolderPrefix + std::to_string(created_at);
  const fs::path folder = TRY(unique_export_dir(output, name, is_zh));
  TRY(make_dirs(folder));

  int64_t copied = 0;
  if (request.includeSourceFiles) {
    // Comes before write_outputs, since the manifest written there holds the warnings list passed
    // in here.
    copied = TRY(copy_source_files(knowledge_root / "sources", folder, tree, request.includeExternalSourceFiles,
                                   manifest.warnings, is_zh));
  }
  snapshot.sources_hold.reset();  // the archive copies may go now
  // Must precede the next line, which moves the tree away.
  manifest.summary = summarize(tree, copied);
  manifest.bases = portable_source_paths(std::move(tree), request.includeSourceFiles);
  const AppConfig config = app_config::load();
  manifest.app = ExportAppInfo{config.appName, config.version, config.identifier};
  TRY(write_outputs(folder, manifest, formats, request.includeMetadata, is_zh));

  const fs::path path = request.zip ? TRY(pack(output, folder, name)) : folder;
  return export_result(manifest.info, path, output, manifest.summary);
}

Result<json> run_export(AppState& state, const ExportRequest& request) {
  // A failed read ends here, before write_export creates a folder.
  return write_export(state, request, TRY(read_export(state, request)));
}

Result<json> select_knowledge_export_directory(AppState& state, Shell& shell) {
  // Creating the folders first means the dialog's start folder exists.
  const fs::path knowledge_root = TRY(ensure_knowledge_dirs(state.data_dir_path));
  FileDialogRequest request;
  request.start_folder = (knowledge_root / "exports").string();
  std::optional<std::string> chosen = shell.pick_folder(request);
  if (!chosen) return json(nullptr);
  // Called only for its check; the converted path is dropped and the dialog's own text is
  // answered.
  TRY(paths::from_dialog_entry(*chosen));
  return json(*chosen);
}

}  // namespace knowledge::exports
