// The start-up jobs of the application core that touch the window and the
// channel workers: the delayed channel-worker start, the "boot-ready"
// listener and the window fallback. All are fire-and-forget; none can stop
// the start. (The data-folder job is in app/data_dirs.h.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_handle.h"

namespace boot {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBootReadyEvent = "boot-ready";
inline constexpr std::chrono::milliseconds kChannelAutostartDelay{2000};
inline constexpr std::chrono::milliseconds kWindowFallbackDelay{5000};

/// Longest wait for the page's "boot-ready" before a job that gives way to
/// the page starts anyway (a page that never says it must not stop them).
inline constexpr std::chrono::milliseconds kBootReadyWait{5000};

/// "boot-ready" as the start-up jobs that give way to the page wait for it:
/// the window's first frames and the page's first commands come right
/// after it, and such a job would otherwise hold the processors or the
/// database lock they need.
class PageUp {
 public:
  /// Listens for "boot-ready" on the app's shell. Call it in setup, before
  /// the page can say it.
  static std::shared_ptr<PageUp> listen(const app::AppHandle& app);
  /// Blocks the calling job thread until the page has said "boot-ready" or
  /// `limit` has passed.
  void wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  bool up_ = false;
};

/// The worker start routines the channel job calls (the real ones by
/// default; tests put recorders in).
struct ChannelStarters {
  std::function<void(const app::AppHandle&)> feishu;
  std::function<void(const app::AppHandle&)> wechat_personal;
};
ChannelStarters default_channel_starters();

/// Body of the channel-worker thread: after `delay`, starts the Feishu worker
/// when an enabled "feishu" channel exists, then the personal-WeChat worker
/// when an enabled "wechat_personal" channel exists. The database lock is
/// released before each start; a poisoned lock or a failed query skips that
/// channel type without a log line.
void autostart_channels(const app::AppHandle& app, std::chrono::milliseconds delay = kChannelAutostartDelay,
                        const ChannelStarters& starters = default_channel_starters());

/// Handler of "boot-ready": shows and focuses the window "main" when it
/// exists; nothing else, no log line.
void show_main_window(const app::AppHandle& app);

/// Body of the window fallback thread: after `delay`, when the window "main"
/// exists and is still hidden, writes the WARN line "fallback: showing window
/// after timeout" (area "boot") and shows and focuses it.
void fallback_show_main_window(const app::AppHandle& app, std::chrono::milliseconds delay = kWindowFallbackDelay);

}  // namespace boot
