// Export records: counts and JSON forms.
#include "knowledge/export/export_model.h"

#include <algorithm>

#include "knowledge/chunk_record.h"

namespace knowledge::exports {

// Counts the export tree and gives it and the manifest their JSON forms. The conversions nest as
// the data does: manifest_to_json calls bases_to_json, then each base converts its documents, and
// each document hands its chunks to chunk_to_json. The records are only read. The number of copied
// source files comes from the caller, because the tree does not hold it.
ExportSummary summarize(const std::vector<ExportBase>& bases, int64_t copied_sources) {
  ExportSummary summary;
  summary.baseCount = static_cast<int64_t>(bases.size());
  // Two bases, one with documents of 3 and 2 chunks and one with a single document of 4 chunks,
  // count as 2 bases, 3 documents and 9 chunks.
  for (const auto& base : bases) {
    summary.documentCount += static_cast<int64_t>(base.documents.size());
    for (const auto& document : base.documents) summary.chunkCount += static_cast<int64_t>(document.chunks.size());
  }
  summary.sourceFileCount = copied_sources;
  return summary;
}

bool has_format(const std::vector<std::string>& formats, std::string_view name) {
  // The comparison is exact, so "JSON" in the list does not match "json"; normalize_formats
  // produces the lower-case names this relies on.
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

json to_json(const ExportAppInfo& app) {
  // The JSON library builds an object from this list because each element is a pair that starts
  // with a string.
  return json{{"name", app.name}, {"version", app.version}, {"identifier", app.identifier}};
}

json to_json(const ExportInfo& info) {
  json out = json::object();
  out["id"] = info.id;
  out["createdAt"] = info.createdAt;
  out["scope"] = info.scope;
  out["formats"] = info.formats;
  out["includeMetadata"] = info.includeMetadata;
  out["includeDisabledChunks"] = info.includeDisabledChunks;
  out["includeSourceFiles"] = info.includeSourceFiles;
  out["includeExternalSourceFiles"] = info.includeExternalSourceFiles;
  out["zip"] = info.zip;
  return out;
}

json to_json(const ExportSummary& summary) {
  return json{{"baseCount", summary.baseCount},
              {"documentCount", summary.documentCount},
              {"chunkCount", summary.chunkCount},
              {"sourceFileCount", summary.sourceFileCount}};
}

json to_json(const ExportDocument& document) {
  json out = json::object();
  out["id"] = document.id;
  out["knowledgeBaseId"] = document.knowledgeBaseId;
  out["title"] = document.title;
  out["fileName"] = document.fileName;
  out["filePath"] = document.filePath;
  out["fileType"] = document.fileType;
  out["status"] = document.status;
  out["error"] = document.error;
  out["createdAt"] = document.createdAt;
  out["updatedAt"] = document.updatedAt;
  // Set to an array before the loop, so a document without chunks still gets "chunks": [] and
  // readers find the key in every document.
  out["chunks"] = json::array();
  for (const auto& chunk : document.chunks) out["chunks"].push_back(chunk_to_json(chunk));
  return out;
}

json to_json(const ExportBase& base) {
  json out = json::object();
  out["id"] = base.id;
  out["name"] = base.name;
  out["description"] = base.description;
  out["createdAt"] = base.createdAt;
  out["updatedAt"] = base.updatedAt;
  out["documents"] = json::array();
  for (const auto& document : base.documents) out["documents"].push_back(to_json(document));
  return out;
}

json bases_to_json(const std::vector<ExportBase>& bases) {
  // A default-built value would be null; starting from an array makes an empty tree come out as
  // [].
  json out = json::array();
  for (const auto& base : bases) out.push_back(to_json(base));
  return out;
}

json manifest_to_json(const ExportManifest& manifest) {
  json out = json::object();
  // The format name and version come from constants, not from the manifest record, so a caller
  // cannot set them.
  out["format"] = kManifestFormat;
  out["formatVersion"] = kFormatVersion;
  out["app"] = to_json(manifest.app);
  out["export"] = to_json(manifest.info);
  out["summary"] = to_json(manifest.summary);
  out["bases"] = bases_to_json(manifest.bases);
  out["warnings"] = manifest.warnings;
  return out;
}

}  // namespace knowledge::exports
