// The knowledge export's data: the tree of bases, documents and chunks that
// every writer reads, the manifest that describes an export, and their JSON
// forms. (The namespace is `exports` because `export` is a C++ keyword.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/chunk_search.h"
#include "platform/json.h"

namespace knowledge::exports {

inline constexpr const char* kManifestFormat = "veltrin.knowledge.export";
inline constexpr const char* kBackupFormat = "veltrin.knowledge.backup";
inline constexpr int64_t kFormatVersion = 1;

struct ExportDocument {
  std::string id;
  std::string knowledgeBaseId;
  std::string title;
  std::string fileName;
  std::string filePath;  // as stored, until the path rewrite
  std::string fileType;
  std::string status;
  std::string error;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  std::vector<KnowledgeChunk> chunks;
};

struct ExportBase {
  std::string id;
  std::string name;
  std::string description;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  std::vector<ExportDocument> documents;
};

struct ExportAppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct ExportInfo {
  std::string id;
  int64_t createdAt = 0;
  std::string scope;
  std::vector<std::string> formats;
  bool includeMetadata = false;
  bool includeDisabledChunks = false;
  bool includeSourceFiles = false;
  bool includeExternalSourceFiles = false;
  bool zip = false;
};

struct ExportSummary {
  int64_t baseCount = 0;
  int64_t documentCount = 0;
  int64_t chunkCount = 0;
  int64_t sourceFileCount = 0;
};

struct MarkdownDocumentPlace {
  std::string documentId;
  std::string file;  // file name inside the base's documents/ folder, ".md" included
};

/// Where one base went in the Markdown tree (see markdown_layout.h).
struct MarkdownBasePlace {
  std::string baseId;
  std::string folder;                            // folder name inside markdown/bases
  std::vector<MarkdownDocumentPlace> documents;  // in the base's document order
};

struct ExportManifest {
  ExportAppInfo app;
  ExportInfo info;
  ExportSummary summary;
  std::vector<ExportBase> bases;
  std::vector<std::string> warnings;
};

/// Counts of the tree; `copied_sources` is the number of source files the
/// copy placed in the export.
ExportSummary summarize(const std::vector<ExportBase>& bases, int64_t copied_sources);

/// True when the normalised format list holds `name` exactly.
bool has_format(const std::vector<std::string>& formats, std::string_view name);

// JSON forms with the keys in declared order (the backup sorts them itself).
json to_json(const ExportAppInfo& app);
json to_json(const ExportInfo& info);
json to_json(const ExportSummary& summary);
json to_json(const ExportDocument& document);
json to_json(const ExportBase& base);
json bases_to_json(const std::vector<ExportBase>& bases);
json manifest_to_json(const ExportManifest& manifest);

}  // namespace knowledge::exports
