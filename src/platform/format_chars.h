// Characters that change how the text around them is shown without showing
// themselves. A file name holding one can read as another name: with a
// right-to-left override (U+202E), "<U+202E>gnp.exe" shows as "exe.png".
#pragma once

#include <string>
#include <string_view>

namespace text {

/// True for Unicode's format characters (general category Cf): the
/// bidirectional overrides, embeddings, isolates and marks, zero-width
/// spaces and joiners, the byte-order mark, soft hyphens and tags.
bool is_invisible_format(char32_t c);

/// `name` with every format character replaced by `replacement`; text that
/// is not valid UTF-8 is returned unchanged (callers judge it themselves).
std::string replace_invisible_format(std::string_view name, char32_t replacement);

}  // namespace text
