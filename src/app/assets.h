// The interface files compiled into the program: a table of Brotli-compressed
// files by path, and how a request path of the app:// scheme finds one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace assets {

/// One embedded file. `path` begins with "/"; `compressed` is the file's bytes
/// compressed with Brotli. Both point into static storage.
struct Asset {
  std::string_view path;
  std::string_view compressed;
};

/// The table built into the binary from the interface bundle (veltrin_assets).
std::span<const Asset> embedded();

/// A decompressed asset ready to be served.
struct Response {
  std::string path;          // the table path that answered, e.g. "/index.html"
  std::string content_type;  // by extension
  std::string body;          // uncompressed bytes
};

/// Percent-decodes `text` byte by byte; a "%" not followed by two hex digits
/// stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

/// The content type for a path's extension; unknown extensions are
/// "application/octet-stream".
std::string_view content_type_for(std::string_view path);

/// Finds the asset that answers `request_path` (the URI path, still
/// percent-encoded): one trailing "/" dropped, percent-decoded with invalid
/// UTF-8 replaced, empty meaning "index.html"; then the key, the key + ".html",
/// the key + "/index.html" and finally "index.html" are tried. Decompresses the
/// hit into a fresh buffer on every call. Fails with "asset not found: {key}"
/// when nothing matches (a table without index.html), or with a decompression
/// error text when an entry is not valid Brotli.
Result<Response> lookup(std::span<const Asset> table, std::string_view request_path);

/// Brotli-decompresses one buffer.
Result<std::string> decompress(std::string_view compressed);

}  // namespace assets
