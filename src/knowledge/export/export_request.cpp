// Reading an export request.
#include "knowledge/export/export_request.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace knowledge::exports {

namespace {

constexpr std::array<std::string_view, 4> kFormats{"markdown", "json", "jsonl", "txt"};

/// An array of strings under `key`; absent gives an empty list, null or any
/// other value is a type error.
Result<std::vector<std::string>> optional_text_list(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<std::string>{};
  if (!it->is_array()) return jsonx::invalid_field_type(key, *it, "a sequence");
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return jsonx::invalid_field_type(key, element, "a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<bool> optional_flag(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return jsonx::invalid_field_type(key, *it, "a boolean");
  return it->get<bool>();
}

}  // namespace

Result<ExportRequest> read_export_request(const json& value) {
  TRY(jsonx::require_object(value, "KnowledgeExportInput"));
  ExportRequest request;
  request.scope = TRY(jsonx::require_string(value, "scope"));
  request.baseId = TRY(jsonx::optional_string(value, "baseId"));
  request.documentId = TRY(jsonx::optional_string(value, "documentId"));
  request.documentIds = TRY(optional_text_list(value, "documentIds"));
  request.chunkIds = TRY(optional_text_list(value, "chunkIds"));
  request.formats = TRY(optional_text_list(value, "formats"));
  request.includeMetadata = TRY(jsonx::require_bool(value, "includeMetadata"));
  request.includeDisabledChunks = TRY(jsonx::require_bool(value, "includeDisabledChunks"));
  request.includeSourceFiles = TRY(jsonx::require_bool(value, "includeSourceFiles"));
  request.includeExternalSourceFiles = TRY(optional_flag(value, "includeExternalSourceFiles"));
  request.zip = TRY(jsonx::require_bool(value, "zip"));
  request.outputDir = TRY(jsonx::optional_string(value, "outputDir"));
  return request;
}

std::vector<std::string> normalize_formats(const std::vector<std::string>& formats) {
  std::vector<std::string> out;
  for (const auto& format : formats) {
    std::string name = text::ascii_lower(text::trim(format));
    bool known = std::find(kFormats.begin(), kFormats.end(), name) != kFormats.end();
    if (known && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::string scope_label(std::string_view scope) {
  std::string trimmed = text::trim(scope);
  if (trimmed == "all" || trimmed == "document" || trimmed == "selection") return trimmed;
  return "base";
}

}  // namespace knowledge::exports
