// The Node.js worker that drives a headless Chromium for browser_automation.
// Its text is compiled in and written into the project folder before a run,
// so node resolves the browser library from that folder's node_modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace skills::builtins {

inline constexpr std::string_view kBrowserWorkerFileName = "browser-worker.cjs";
/// The compiled-in archive of the browser library (playwright-core, pinned
/// by the workers' lock file) and a bound on what it may unpack to.
inline constexpr std::string_view kBrowserLibraryArchive = "playwright-core.zip";
inline constexpr uint64_t kBrowserLibraryMaxBytes = 128ull * 1024 * 1024;

/// The worker script: reads one JSON object from standard input, prints one
/// JSON object ({ok, title, url, text, screenshot, partial, warning} or {ok:
/// false, message}) and always exits with status 0.
std::string_view browser_worker_script();

/// Writes the script to `project_root`/browser-worker.cjs (creating the
/// folder) unless the file already holds exactly this text; the write goes
/// through a temporary file and a rename so a concurrent run never reads a
/// half-written script. Answers the file's path, or the OS error text.
Result<std::filesystem::path> install_browser_worker(const std::filesystem::path& project_root);

/// Unpacks the compiled-in browser library into
/// `project_root`/node_modules/playwright-core unless its package.json is
/// already there. It is unpacked beside that folder and renamed into place,
/// so an interrupted unpack is never taken for an installed library. Fails
/// with the unpacker's or the OS error text.
Status install_browser_library(const std::filesystem::path& project_root, bool is_zh);

}  // namespace skills::builtins
