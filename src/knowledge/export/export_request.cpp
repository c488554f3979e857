// Reading an export request.
#include "knowledge/export/export_request.h"

#include <algorithm>
#include <array>

#include "platform/json_record.h"
#include "platform/text.h"

namespace knowledge::exports {

namespace {

// Reads an export request from JSON and brings its free-form parts into the fixed forms the export
// uses. read_export_request checks types field by field and stops at the first failure, but it
// leaves the scope and format texts as sent. normalize_formats and scope_label are separate steps
// that later reduce those texts to known names.
constexpr std::array<std::string_view, 4> kFormats{"markdown", "json", "jsonl", "txt"};

// These are the keys read_export_request reads. The array size is written out, so a further key
// needs a higher number as well as its own read there.
constexpr std::array<std::string_view, 12> kFields{
    "scope",   "baseId",          "documentId",    "documentIds",          "chunkIds",
    "formats", "includeMetadata", "includeDisabledChunks", "includeSourceFiles", "includeExternalSourceFiles",
    "zip",     "outputDir"};

/// An array of strings under `key`; absent gives an empty list, null or any
/// other value is a type error.
Result<std::vector<std::string>> optional_text_list(const jsonx::Record& record, std::string_view key) {
  const json* found = record.find(key);
  if (found == nullptr) return std::vector<std::string>{};
  if (!found->is_array()) return jsonx::invalid_field_type(key, *found, "a sequence");
  std::vector<std::string> out;
  for (const auto& element : *found) {
    // One wrong element fails the whole list: ["json", 3] is refused because of the 3.
    if (!element.is_string()) return jsonx::invalid_field_type(key, element, "a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<bool> optional_flag(const jsonx::Record& record, std::string_view key) {
  const json* found = record.find(key);
  // Only an absent key means false; a value that is present must be a boolean, so null is an
  // error.
  if (found == nullptr) return false;
  if (!found->is_boolean()) return jsonx::invalid_field_type(key, *found, "a boolean");
  return found->get<bool>();
}

}  // namespace

Result<ExportRequest> read_export_request(const json& value) {
  auto record = TRY(jsonx::Record::open(value, "KnowledgeExportInput", kFields));
  ExportRequest request;
  request.scope = TRY(record.string("scope"));
  request.baseId = TRY(record.optional_string("baseId"));
  request.documentId = TRY(record.optional_string("documentId"));
  request.documentIds = TRY(optional_text_list(record, "documentIds"));
  request.chunkIds = TRY(optional_text_list(record, "chunkIds"));
  // Kept exactly as sent, so unknown or repeated names are not errors at this point.
  request.formats = TRY(optional_text_list(record, "formats"));
  request.includeMetadata = TRY(record.boolean("includeMetadata"));
  request.includeDisabledChunks = TRY(record.boolean("includeDisabledChunks"));
  request.includeSourceFiles = TRY(record.boolean("includeSourceFiles"));
  request.includeExternalSourceFiles = TRY(optional_flag(record, "includeExternalSourceFiles"));
  request.zip = TRY(record.boolean("zip"));
  request.outputDir = TRY(record.optional_string("outputDir"));
  return request;
}

std::vector<std::string> normalize_formats(const std::vector<std::string>& formats) {
  std::vector<std::string> out;
  for (const auto& format : formats) {
    // [" JSON ", "json", "pdf", "txt"] becomes ["json", "txt"]: names are trimmed and lower-cased
    // before the lookup, unknown ones are dropped silently, and the first appearance sets the
    // order. The result may be empty.
    std::string name = text::ascii_lower(text::trim(format));
    bool known = std::find(kFormats.begin(), kFormats.end(), name) != kFormats.end();
    if (known && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::string scope_label(std::string_view scope) {
  std::string trimmed = text::trim(scope);
  // Matches the choice in resolve_scope, where any other text also means one base: " all " gives
  // "all", while "All" gives "base".
  if (trimmed == "all" || trimmed == "document" || trimmed == "selection") return trimmed;
  return "base";
}

}  // namespace knowledge::exports
