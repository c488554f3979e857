// The Node.js pieces compiled into the program (built from workers/): the
// channel worker scripts, the deck scripts and the browser library's
// archive, each Brotli-compressed under its file name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/assets.h"
#include "platform/result.h"

namespace embedded_files {

/// The generated table; paths are "/" and the file name.
std::span<const assets::Asset> table();

/// True when the table holds a file of that name.
bool contains(std::string_view name);

/// The decompressed bytes of the file of that name. Fails with "no embedded
/// file named <name>" or the decompressor's text.
Result<std::string> read(std::string_view name);

}  // namespace embedded_files
