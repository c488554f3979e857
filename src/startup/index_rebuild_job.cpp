/*
 * Runs the search index rebuild in the background: the caller's thread sets up the page listener,
 * then a detached thread waits on it and calls run_rebuild. That opens its own connection, asks
 * whether a rebuild is needed, and forwards each progress report as an event before a closing one.
 * Failures end in the log, since nobody waits for the thread.
 */
#include "startup/index_rebuild_job.h"

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "db/database.h"
#include "logs/log.h"
#include "platform/shell.h"
#include "startup/startup_jobs.h"

namespace boot {

namespace {

void run_rebuild(const app::AppHandle& app, const std::filesystem::path& db_file, size_t batch_bytes) {
  auto connection = db::open_plain_connection(db_file);
  if (!connection.ok()) {
    logs::error("knowledge", "rebuilding the search index failed: " + connection.error());
    return;
  }
  auto needed = db::chunk_index_needs_rebuild(*connection);
  if (!needed.ok() || !*needed) {
    if (!needed.ok()) logs::error("knowledge", "rebuilding the search index failed: " + needed.error());
    return;
  }
  // Keeps the newest report for the closing event: a rebuild that fails after reporting 40 of 100
  // still closes with 40, 100 and finished true.
  db::RebuildProgress last;
  db::RebuildOptions options;
  options.batch_bytes = batch_bytes;
  options.on_progress = [&](const db::RebuildProgress& progress) {
    last = progress;
    app.shell().emit(std::string(kIndexProgressEvent), index_progress_payload(progress.done, progress.total, false));
  };
  auto rebuilt = db::rebuild_chunk_index(*connection, options);
  // No return here: the closing event must follow a failure too, or the page would never see
  // finished.
  if (!rebuilt.ok()) logs::error("knowledge", "rebuilding the search index failed: " + rebuilt.error());
  app.shell().emit(std::string(kIndexProgressEvent), index_progress_payload(last.done, last.total, true));
}

}  // namespace

json index_progress_payload(int64_t done, int64_t total, bool finished) {
  json payload = json::object();
  payload["done"] = done;
  payload["total"] = total;
  payload["finished"] = finished;
  return payload;
}

void start_index_rebuild(const app::AppHandle& app, const std::filesystem::path& db_file,
                         std::chrono::milliseconds wait, size_t batch_bytes) {
  auto page_up = PageUp::listen(app);
  try {
    // Everything is captured by value because the detached thread outlives this call and its
    // reference parameters.
    std::thread([app, db_file, wait, batch_bytes, page_up] {
      // The window's first page load and the rebuild would share the
      // processors; the page goes first.
      page_up->wait(wait);
      run_rebuild(app, db_file, batch_bytes);
    }).detach();
  } catch (const std::exception& e) {
    // Without the thread the old index keeps answering, as before.
    logs::error("knowledge", std::string("rebuilding the search index could not start: ") + e.what());
  }
}

}  // namespace boot
