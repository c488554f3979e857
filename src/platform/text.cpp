/*
 * Walks UTF-8 text one character at a time: validation, repair, trimming, counting and whitespace
 * removal are loops that hand decode_at a byte position until it reaches the end. Each decode
 * moves the position by at least one byte, even on malformed input, so these loops finish.
 * Malformed bytes come back as U+FFFD and not as an error, and the position must be below the size
 * when decoding starts. The functions that return views point into the caller's bytes, which must
 * outlive the result.
 */
#include "platform/text.h"

#include <glib.h>

namespace text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t decode_at(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t need = 0;
  char32_t code = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // After E0, a second byte below A0 would be an overlong form of a value under U+0800; after
    // ED, one above 9F would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    // After F0, a second byte below 90 would encode less than U+10000; after F4, one above 8F
    // would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return kReplacement;
    }
    unsigned char b = byte(i);
    bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      // The offending byte is not consumed, since it may start the next character: E2 82 41 gives
      // U+FFFD and leaves pos on 41, which then decodes as "A".
      pos = i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  pos = i;
  return code;
}

// The caller must pass a scalar value, as surrogates and values above U+10FFFF are not checked
// for. U+00E9 is written as C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t c = decode_at(s, pos);
    // The width alone does not decide: a cut-off F0 90 80 also advances by three bytes, so the
    // bytes are compared as well.
    if (c == kReplacement) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was invalid.
      if (pos - before != 3 || s.substr(before, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_at(s, pos));
  return out;
}

std::string_view trim_start_view(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    if (!is_unicode_whitespace(decode_at(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end_view(std::string_view s) {
  // An ASCII byte is always a character of its own, so trailing ASCII is
  // judged from the end; only a text that ends in another byte is walked
  // from its start, where character boundaries are known.
  size_t end = s.size();
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (!is_unicode_whitespace(static_cast<unsigned char>(s[end - 1]))) return s.substr(0, end);
    --end;
  }
  s = s.substr(0, end);
  end = 0;  // byte just past the last non-white character
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode_at(s, pos);
    // U+FFFD is not whitespace, so malformed bytes at the end of a text are kept.
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim_view(std::string_view s) { return trim_end_view(trim_start_view(s)); }

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) { return trim_start_view(s).empty(); }

size_t char_count(std::string_view s) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    decode_at(s, pos);
    ++count;
  }
  return count;
}

size_t byte_offset_of_char(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) decode_at(s, pos);
  return pos;
}

std::string take_chars(std::string_view s, size_t max_chars) {
  return std::string(s.substr(0, byte_offset_of_char(s, max_chars)));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  // GLib requires valid UTF-8, hence the repair first; the buffer it returns must be released with
  // g_free.
  gchar* folded = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

std::string remove_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = decode_at(s, pos);
    // The original bytes are copied, not re-encoded, so malformed sequences pass through
    // unchanged.
    if (!is_unicode_whitespace(c)) out.append(s.substr(start, pos - start));
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string bound_text(uint64_t bytes) {
  // A unit is used only when it divides the size exactly, so no rounding occurs: 65536 gives "64
  // KB", but 1536 stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace text
