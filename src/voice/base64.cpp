// Canonical standard Base64 decoding.
#include "voice/base64.h"

#include <cstdint>
#include <cstdio>

namespace voice {

namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_byte(char c, size_t offset) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
  return fail("Invalid symbol " + std::string(hex) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    if (symbol_value(text[i]) < 0) return invalid_byte(text[i], i);
  }
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  if (padding > 0 && body % 4 < 2) return fail("Invalid padding.");
  std::string bytes;
  bytes.reserve(body / 4 * 3 + 2);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    buffer = (buffer << 6) | static_cast<uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return fail("Invalid last symbol " + std::to_string(static_cast<int>(text[body - 1])) + ", offset " +
                std::to_string(body - 1) + ".");
  }
  return bytes;
}

}  // namespace voice
