// Main-thread identity and the queue onto the GLib default main context.
#include "shell/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace shell {

static_assert(kPostPriority == G_PRIORITY_HIGH_IDLE + 20);  // GDK_PRIORITY_REDRAW
static_assert(kAnswerAtOncePriority == G_PRIORITY_DEFAULT);

namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task, int priority) {
  auto* boxed = new std::function<void()>(std::move(task));
  // At kPostPriority, with redraw: a burst of answers and events (a
  // streamed reply) is taken between frames instead of holding them back.
  g_idle_add_full(priority, run_task, boxed, delete_task);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_timeout_add_full(kPostPriority, static_cast<guint>(delay.count()), run_task, boxed, delete_task);
}

void run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  post_to_main(std::move(task));
}

}  // namespace shell
