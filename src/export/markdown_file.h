// Saving a conversation the page has written as Markdown: the save dialog
// proposes a name, and the text goes to the chosen file byte for byte. No
// database, no application state.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

class Shell;

namespace markdown_export {

/// Proposed when the page sends a blank name.
inline constexpr std::string_view kDefaultFileName = "veltrin-session";

/// The name the save dialog proposes: `default_file_name` trimmed (the
/// default when blank), with ".md" appended unless it already ends in ".md"
/// in any letter case.
std::string proposed_file_name(std::string_view default_file_name);

/// Opens the save dialog (one "Markdown" filter for md and markdown, the
/// proposed name) and writes `content` to the chosen path, creating or
/// replacing the file; no folder is created and the chosen path is used as
/// it is. Answers the path's display text, or null when the user cancels
/// (nothing is written). A failed write answers the system's error text.
/// Blocks the calling runtime task while the dialog is open.
Result<json> export_markdown_file(Shell& shell, std::string_view default_file_name, const std::string& content);

}  // namespace markdown_export
