// What every text-extraction route shares: reading a file whole (as bytes or
// as strict UTF-8), the outside document converter "textutil", and the
// reduction of a text to its non-blank lines, which also decides whether an
// extracted text is blank.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace file_extract {

/// The error text of content that is not valid UTF-8.
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

/// Longest run of an outside converter (textutil, pdftotext) before its
/// process group is killed and the run counts as failed: a hung converter
/// must not hold an import or an attachment forever.
inline constexpr std::chrono::milliseconds kConverterTimeout = std::chrono::minutes(10);

/// The file's whole content. Fails with the operating system's error text
/// ("No such file or directory (os error 2)").
Result<std::string> read_bytes(const std::filesystem::path& path);

/// The file's whole content when it is valid UTF-8, unchanged (a byte-order
/// mark stays). Fails with the read error's text or kInvalidUtf8.
Result<std::string> read_utf8(const std::filesystem::path& path);

/// Runs "textutil -convert txt -stdout <path>" and waits for it. Its whole
/// standard output (invalid UTF-8 replaced, untrimmed) when it started and
/// exited with code 0; nullopt for every other outcome, without detail.
std::optional<std::string> convert_with_textutil(const std::filesystem::path& path);

/// The non-blank lines of `text`, each trimmed of Unicode white space, joined
/// by single line feeds without one at the end. Lines end at "\n"; a "\r"
/// right before it belongs to the break, one elsewhere is an ordinary
/// character.
std::string clean_lines(std::string_view text);

/// True when `text` holds no line with a character other than white space.
bool is_blank_text(std::string_view text);

}  // namespace file_extract
