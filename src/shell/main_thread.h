// Getting work onto the GTK main thread, the only thread that may touch the
// window, the web view or a dialog.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace shell {

/// Records the calling thread as the main thread; call once before the loop.
void mark_main_thread();
bool on_main_thread();

/// The main-loop priority of work queued from other threads: GLib's default
/// idle priority, below GTK's input, layout and redraw (GDK_PRIORITY_REDRAW),
/// so the window keeps drawing however many answers and events are queued.
inline constexpr int kPostPriority = 200;  // G_PRIORITY_DEFAULT_IDLE

/// Runs `task` on the main thread: at once when already there, otherwise
/// queued on the default main context at kPostPriority (tasks queued from
/// one thread run in the order they were queued). Never blocks.
void run_on_main(std::function<void()> task);

/// Queues `task` on the main thread even when called there, so it runs after
/// the current handler has returned.
void post_to_main(std::function<void()> task);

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
