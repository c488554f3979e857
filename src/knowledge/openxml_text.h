// The OpenXML route of text extraction: the text-bearing XML parts of a Word,
// PowerPoint or Excel package (a ZIP archive), stripped of their markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/extract_budget.h"
#include "platform/result.h"

namespace file_extract {

/// Most uncompressed bytes read from one package. A small ZIP can inflate to
/// gigabytes; beyond this the package counts as unreadable.
inline constexpr uint64_t kMaxOpenXmlBytes = 512ull * 1024 * 1024;

/// Below the cap above, a package may inflate only in proportion to the text
/// it gives: kOpenXmlBaseBytes plus kOpenXmlBytesPerTextByte for every byte
/// of text kept so far. Markup of ordinary documents stays far below that
/// ratio; a package of little text that inflates to gigabytes of markup is
/// refused after a few megabytes instead of hundreds.
inline constexpr uint64_t kOpenXmlBaseBytes = 16ull * 1024 * 1024;
inline constexpr uint64_t kOpenXmlBytesPerTextByte = 64;

/// The entry-name prefixes read for "docx", "pptx" and "xlsx"; none for any
/// other extension.
std::vector<std::string_view> openxml_targets(std::string_view extension);

/// For every archive entry, in the archive's own (central-directory) order,
/// whose name ends in ".xml" and begins with one of `targets` (compared
/// byte for byte): its markup-stripped, cleaned text followed by "\n\n".
/// Fails with the reader's text: "invalid Zip archive: ..." for a file that
/// is no ZIP archive, "unsupported Zip archive: ..." for an encrypted entry
/// anywhere in it, the operating system's text when the file cannot be read,
/// kInvalidUtf8 for a read part that is not UTF-8.
/// More than `max_bytes` inflated bytes, or more than the allowance of
/// `base_bytes` and kOpenXmlBytesPerTextByte per byte of text kept, fail
/// with "unsupported Zip archive: uncompressed content exceeds <n> bytes".
/// Parts are read in pieces and only their cleaned text is kept. Once that
/// text holds more than `max_chars` characters reading stops, and the text
/// so far (more than `max_chars` characters, possibly without its last
/// part separator) is the answer: a caller that keeps only so much never
/// holds the rest of a package that inflates to gigabytes.
Result<std::string> read_openxml_parts(const std::filesystem::path& path,
                                       const std::vector<std::string_view>& targets,
                                       uint64_t max_bytes = kMaxOpenXmlBytes, size_t max_chars = kAllText,
                                       uint64_t base_bytes = kOpenXmlBaseBytes);

/// `xml` without its markup: each tag (from "<" to the next ">", comments and
/// declarations included) becomes one space, the five named entities their
/// characters, any other entity one space; a stray ">" is dropped.
std::string xml_to_text(std::string_view xml);

/// The package text when it is not blank; else the file read as UTF-8, else
/// textutil's text, else "fileExtract.openxmlNoText". A package that cannot
/// be read logs "OpenXML parse failed for <path>: <error>" (WARN,
/// "knowledge") and ends, after the same two fallbacks, in
/// "fileExtract.openxmlInvalid" carrying the reader's error. `max_chars` as
/// for read_openxml_parts.
Result<std::string> extract_openxml_text(const std::filesystem::path& path, std::string_view extension, bool is_zh,
                                         size_t max_chars = kAllText);

}  // namespace file_extract
