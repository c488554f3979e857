// The one routine that turns a file into plain text: document import,
// message attachments and channel attachments all use it. It sniffs the
// content (and, where that leaves it open, the name's extension) and hands
// the file to the PDF, OpenXML, legacy-Office, RTF or plain-text route.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "knowledge/extract_budget.h"
#include "knowledge/openxml_text.h"
#include "platform/result.h"

namespace file_extract {

enum class FileKind { Pdf, Zip, Ole, Text, Other };

/// The kind of content: "%PDF", a ZIP signature or the OLE compound-file
/// signature by the first bytes; else Text when the whole content is valid
/// UTF-8 or its first 4096 bytes hold no NUL and fewer control bytes than
/// one in twenty; else Other.
FileKind sniff(std::string_view content);

/// The text after the last "." of the path's final name component (not a
/// leading one), fully lower-cased; empty when there is none, for "." and
/// "..", and when it is not valid UTF-8.
std::string extension_of(const std::filesystem::path& path);

/// The file's plain text exactly as its route produced it (an empty file
/// gives the empty text), or an error text for the user in the language of
/// `is_zh` (true: Chinese). Reads the whole file; may run "pdftotext" or
/// "textutil" and blocks while they run. A caller that keeps at most
/// `budget.max_chars` characters says so: an Office package, whose parts may
/// inflate far past its size, and a PDF are then read only until their text
/// is longer (the answer then has more than max_chars characters, not all of
/// them). A PDF is also read only up to the budget's page cap and time
/// (see extract_pdf_text); the answer then says it stopped early.
Result<Extraction> extract_file_text_within(const std::filesystem::path& path, bool is_zh,
                                            const ExtractBudget& budget);

/// extract_file_text_within with the default page cap and time budget,
/// answering the text alone.
Result<std::string> extract_file_text(const std::filesystem::path& path, bool is_zh, size_t max_chars = kAllText);

/// The plain-text route: the content unchanged when it is valid UTF-8, else
/// "fileExtract.readTextFailed: <error>".
Result<std::string> read_text_file(const std::filesystem::path& path, bool is_zh);

/// The RTF route: textutil's text, else "fileExtract.readRtfFailed: <error
/// of reading the file as UTF-8>".
Result<std::string> extract_rtf_text(const std::filesystem::path& path, bool is_zh);

/// A name fit for a file or folder: every character that is neither a
/// Unicode letter or number nor "-", "." or "_" becomes "_", underscores at
/// both ends go, and the rest is cut to 120 characters. Nothing left gives
/// `fallback` unchanged.
std::string safe_file_name(std::string_view name, std::string_view fallback);

}  // namespace file_extract
