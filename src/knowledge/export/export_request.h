// What the page asks an export to do: the `KnowledgeExportInput` object,
// its strict reader, the format list and the scope name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace knowledge::exports {

struct ExportRequest {
  std::string scope;  // "all", "base", "document" or "selection" (anything else: base)
  std::optional<std::string> baseId;
  std::optional<std::string> documentId;
  std::vector<std::string> documentIds;
  std::vector<std::string> chunkIds;
  std::vector<std::string> formats;
  bool includeMetadata = false;
  bool includeDisabledChunks = false;
  bool includeSourceFiles = false;
  bool includeExternalSourceFiles = false;
  bool zip = false;
  std::optional<std::string> outputDir;
};

/// Reads the input object in declared order. Required: `scope` and the flags
/// includeMetadata, includeDisabledChunks, includeSourceFiles and zip. The
/// three id/dir texts may be absent or null; the lists and
/// includeExternalSourceFiles may be absent (empty, false) but not null.
/// Nothing is converted; other keys are ignored. An array of exactly the
/// twelve values in declared order is read as the same record.
Result<ExportRequest> read_export_request(const json& value);

/// The known format names ("markdown", "json", "jsonl", "txt") among
/// `formats`, each trimmed and lower-cased, in first-seen order, once each.
std::vector<std::string> normalize_formats(const std::vector<std::string>& formats);

/// The scope as the manifest records it: the trimmed scope when it is "all",
/// "document" or "selection", else "base".
std::string scope_label(std::string_view scope);

}  // namespace knowledge::exports
