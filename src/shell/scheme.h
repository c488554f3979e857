// The app:// scheme: every request of the web view under it is answered from
// the embedded asset table, without touching the disk.
#pragma once

#include <span>

#include <webkit2/webkit2.h>

#include "app/assets.h"

namespace shell {

/// Registers the scheme on `context` as secure and CORS-enabled. `table`
/// must outlive the context (it is static storage).
void register_app_scheme(WebKitWebContext* context, std::span<const assets::Asset> table);

}  // namespace shell
