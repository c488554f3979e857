// UTF-8 text helpers. Lengths of texts count Unicode scalar values; trimming
// removes characters with the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

/// Decodes the scalar value at `pos`; advances `pos`. Invalid bytes decode as
/// U+FFFD and advance by the length of the maximal invalid subpart.
char32_t decode_at(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_unicode_whitespace(char32_t c);
bool is_valid_utf8(std::string_view s);
/// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string_view trim_start_view(std::string_view s);
std::string_view trim_end_view(std::string_view s);
bool is_blank(std::string_view s);

/// Number of Unicode scalar values.
size_t char_count(std::string_view s);
/// The first `max_chars` characters (all of them when fewer).
std::string take_chars(std::string_view s, size_t max_chars);
/// Byte offset of character number `n` (s.size() when past the end).
size_t byte_offset_of_char(std::string_view s, size_t n);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
/// Full Unicode lower-casing (context-free special casings included, e.g.
/// "İ" becomes "i̇"); invalid bytes are replaced by U+FFFD first.
std::string lower(std::string_view s);
/// The text without any White_Space character.
std::string remove_whitespace(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

/// A size bound as the user reads it: "4 MB", "64 KB", "100 bytes".
std::string bound_text(uint64_t bytes);

}  // namespace text
