/*
 * Handles four start-up concerns around the main window and the channel workers, each acting at
 * most once per call. The two delayed jobs sleep on the calling thread and only then look at the
 * database or the window, so they act on the state at that moment. PageUp passes one flag from the
 * shell's event callback to waiting threads through a mutex and a condition variable.
 */
#include "startup/startup_jobs.h"

#include <string>

#include "app/app_state.h"
#include "channels/feishu_long_connection.h"
#include "channels/wechat_personal_worker.h"
#include "logs/log.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace boot {

namespace {

// Whether an enabled channel answers `sql`; a poisoned lock or a failed
// query counts as "no".
bool channel_enabled(const app::AppHandle& app, std::string_view sql) {
  auto state = app.state();
  if (!state) return false;
  auto db = state->db.lock();
  if (!db.ok()) return false;
  auto row = db.value()->query_optional(sql, [](const sqlite::Statement&) { return true; });
  // A query that finds no row still succeeds, so the value must be tested as well as the status.
  return row.ok() && row.value().has_value();
}

}  // namespace

std::shared_ptr<PageUp> PageUp::listen(const app::AppHandle& app) {
  auto page_up = std::make_shared<PageUp>();
  // The callback holds its own reference, so the flag outlives callers that drop theirs before the
  // event comes.
  app.shell().listen(std::string(kBootReadyEvent), [page_up](const json&) {
    {
      std::lock_guard lock(page_up->mutex_);
      page_up->up_ = true;
    }
    page_up->raised_.notify_all();
  });
  return page_up;
}

void PageUp::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate makes a late caller return at once and ignores spurious wake-ups. The caller is
  // not told whether the event or the limit ended the wait.
  raised_.wait_for(lock, limit, [this] { return up_; });
}

ChannelStarters default_channel_starters() {
  return ChannelStarters{feishu_long_connection::restart, wechat_personal_worker::restart};
}

void autostart_channels(const app::AppHandle& app, std::chrono::milliseconds delay, const ChannelStarters& starters) {
  runtime::sleep_for(delay);
  if (channel_enabled(app, "SELECT 1 FROM channels WHERE channel_type = 'feishu' AND enabled = 1")) {
    starters.feishu(app);
  }
  if (channel_enabled(app, "SELECT 1 FROM channels WHERE channel_type = 'wechat_personal' AND enabled = 1")) {
    starters.wechat_personal(app);
  }
}

void show_main_window(const app::AppHandle& app) {
  std::string label(kMainWindow);
  Shell& shell = app.shell();
  if (!shell.window_exists(label)) return;
  shell.show_window(label);
  shell.focus_window(label);
}

void fallback_show_main_window(const app::AppHandle& app, std::chrono::milliseconds delay) {
  runtime::sleep_for(delay);
  std::string label(kMainWindow);
  Shell& shell = app.shell();
  // A window that is already visible is left alone, so it is neither shown nor focused a second
  // time.
  if (!shell.window_exists(label) || shell.window_visible(label)) return;
  logs::warn("boot", "fallback: showing window after timeout");
  shell.show_window(label);
  shell.focus_window(label);
}

}  // namespace boot
