// Names of stored attachment files: a safe single file name from an outside
// name, the first free name in a folder, and the media type by extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace attachments {

/// A single safe file name made from `name`: its last "/"-separated
/// component (after trimming), with the characters that are special in file
/// names on some system ("*/:<>?\| and the double quote) and format characters
/// (bidirectional overrides, zero-width ones) replaced by "_", then
/// trimmed of blanks and of "." at both ends. The result never holds a
/// separator and is never "." or "..". `fallback` (returned unchanged) stands
/// in when the component is missing, not UTF-8, or nothing is left.
std::string sanitize_file_name(std::string_view name, std::string_view fallback);

/// The first path in `folder` that names nothing yet: folder/name, else
/// "stem (n).ext" for n = 1..9999. A dangling symbolic link counts as taken,
/// so a copy never writes through it. When every candidate is taken the
/// answer is folder/name (a copy then replaces that file). Never fails.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, const std::string& name);

/// The media type of a file name by its extension (the text after the last
/// "." unless that is the first character), lower-cased; the empty text for
/// an extension outside the known list or none.
std::string guess_mime_type(std::string_view file_name);

}  // namespace attachments
