// Asset lookup and per-request Brotli decompression for the app:// scheme.
#include "app/assets.h"

#include <array>
#include <optional>
#include <utility>

#include <brotli/decode.h>

#include "platform/text.h"

namespace assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Asset* find_exact(std::span<const Asset> table, std::string_view key) {
  for (const Asset& asset : table) {
    std::string_view path = asset.path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path == key) return &asset;
  }
  return nullptr;
}

/// The decoded lookup key: request path without one trailing "/" and without
/// its leading "/", or "index.html" when nothing is left.
std::string lookup_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string decoded = text::to_valid_utf8(percent_decode(request_path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (text::ends_with(path, extension)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli: cannot create a decoder");
  std::string out;
  size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 64 * 1024> chunk{};
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  std::string error = result == BROTLI_DECODER_RESULT_SUCCESS
                          ? std::string()
                          : std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) error = "brotli: truncated stream";
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

Result<Response> lookup(std::span<const Asset> table, std::string_view request_path) {
  std::string key = lookup_key(request_path);
  const Asset* hit = find_exact(table, key);
  if (hit == nullptr) hit = find_exact(table, key + ".html");
  if (hit == nullptr) hit = find_exact(table, key + "/index.html");
  if (hit == nullptr) hit = find_exact(table, "index.html");
  if (hit == nullptr) return fail("asset not found: " + key);
  std::string body = TRY(decompress(hit->compressed));
  return Response{std::string(hit->path), std::string(content_type_for(hit->path)), std::move(body)};
}

}  // namespace assets
