// File and name helpers of the knowledge export: whole-file writes, pretty
// JSON, the rule that turns titles into file names, and Markdown table cells.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace knowledge::exports {

/// The text of a failed file-system call: the system's message and
/// " (os error N)".
std::string io_error_text(const std::error_code& error);

/// Creates the file's missing parent folders, then creates or truncates the
/// file and writes `content` whole. Fails with the I/O error's text.
Status write_text_file(const std::filesystem::path& path, std::string_view content);

/// `value` as pretty JSON (two spaces per level, no final line break).
std::string pretty_json(const json& value);
std::string pretty_json(const sorted_json& value);

/// Writes pretty JSON through write_text_file.
Status write_json_pretty(const std::filesystem::path& path, const sorted_json& value);

/// A folder or file name from `text`: ASCII letters, digits, space, "-",
/// ".", "_", full-width parentheses and CJK ideographs stay, every other
/// character becomes "_"; white space, then dots, are trimmed from both
/// ends; `fallback` when nothing is left.
std::string export_name(std::string_view text, std::string_view fallback);

/// The text made safe for one Markdown table cell: "|" escaped, line feeds
/// as spaces.
std::string markdown_cell(std::string_view text);

}  // namespace knowledge::exports
