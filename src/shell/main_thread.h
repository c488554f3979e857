// Getting work onto the GTK main thread, the only thread that may touch the
// window, the web view or a dialog.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace shell {

/// Records the calling thread as the main thread; call once before the loop.
void mark_main_thread();
bool on_main_thread();

/// The main-loop priority of work queued from other threads: GTK's redraw
/// priority (GDK_PRIORITY_REDRAW), below input. At one priority GLib runs
/// every ready source in turn, so a stream of answers and events cannot keep
/// the window from drawing, and a page that animates without pause cannot
/// keep answers from arriving (below redraw, they waited for good).
inline constexpr int kPostPriority = 120;  // G_PRIORITY_HIGH_IDLE + 20

/// The priority of the answers to quick commands (Stop): GLib's default,
/// the priority of input, above the window's own message handling. At
/// kPostPriority Stop's answer waited for every message the page kept
/// sending meanwhile (up to 40 ms while an upload's parts came in); these
/// answers are few and a few bytes each, so no frame waits on them.
inline constexpr int kAnswerAtOncePriority = 0;  // G_PRIORITY_DEFAULT

/// Runs `task` on the main thread: at once when already there, otherwise
/// queued on the default main context at kPostPriority (tasks queued from
/// one thread run in the order they were queued). Never blocks.
void run_on_main(std::function<void()> task);

/// Queues `task` on the main thread even when called there, so it runs after
/// the current handler has returned, at `priority` (a GLib priority: lower
/// runs first).
void post_to_main(std::function<void()> task, int priority = kPostPriority);

/// Queues `task` on the main thread at kPostPriority once `delay` has passed.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task);

/// Holds `object` so that its last hold, dropped on any thread, deletes it
/// on the main thread (at once there, queued from elsewhere): for what holds
/// objects only the main thread may release, as a page's pending reply
/// holds WebKit's. Copies of a reply travel through lanes and workers, and
/// any of them may turn out to be the last.
template <class T>
std::shared_ptr<T> released_on_main(std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [](T* held) {
    if (on_main_thread()) {
      delete held;
      return;
    }
    post_to_main([held] { delete held; });
  });
}

/// Runs `task` on the main thread and waits for its result. Needs: the main
/// loop must be running (or the caller must be the main thread), and the
/// caller must hold nothing the main thread could be waiting for.
template <class T>
T call_on_main(std::function<T()> task) {
  if (on_main_thread()) return task();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, task = std::move(task)] { promise->set_value(task()); });
  return future.get();
}

}  // namespace shell
