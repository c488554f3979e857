// The rebuild of a knowledge index left by an older version, as a start-up
// job: it waits for the window to be up, then rebuilds on a connection of its
// own while every command goes on (searches answer from the old index in the
// meantime) and tells the page how far it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/app_handle.h"
#include "db/chunk_index.h"
#include "platform/json.h"
#include "startup/startup_jobs.h"

namespace boot {

/// The event the Knowledge page follows: {"done", "total", "finished"}.
inline constexpr std::string_view kIndexProgressEvent = "knowledge_index_progress";

/// Longest wait for the page's "boot-ready" before the rebuild starts anyway.
inline constexpr std::chrono::milliseconds kIndexRebuildWait = kBootReadyWait;

/// The event's payload.
json index_progress_payload(int64_t done, int64_t total, bool finished);

/// Starts the job on a thread of its own: after "boot-ready" (or `wait`,
/// whichever comes first) it opens `db_file` and rebuilds the chunk index
/// when it needs it, emitting kIndexProgressEvent after every batch and
/// once more, finished, at the end (also after a failure, which is an ERROR
/// line of the "knowledge" area). An index that needs nothing emits nothing.
/// `batch_bytes` is the text of one rebuild transaction.
void start_index_rebuild(const app::AppHandle& app, const std::filesystem::path& db_file,
                         std::chrono::milliseconds wait = kIndexRebuildWait,
                         size_t batch_bytes = db::kRebuildBatchBytes);

}  // namespace boot
