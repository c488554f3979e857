// Format characters by ICU's general category.
#include "platform/format_chars.h"

#include <unicode/uchar.h>

#include "platform/text.h"

namespace text {

bool is_invisible_format(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

std::string replace_invisible_format(std::string_view name, char32_t replacement) {
  if (!is_valid_utf8(name)) return std::string(name);
  std::string out;
  // Only a first guess: the result outgrows it when the replacement takes more bytes than the
  // character it replaces.
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    char32_t c = decode_at(name, pos);
    if (is_invisible_format(c)) {
      append_utf8(out, replacement);
    } else {
      // decode_at has moved pos past the character, so this copies its original bytes.
      out.append(name.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace text
