// The async runtime: one process-wide thread pool that grows on demand.
//
// Work that waits (a streamed model reply, the scheduler loop, a child
// process) may hold a worker for minutes, so the pool never lets queued work
// wait behind busy workers: whenever a task is queued and no worker is idle, a
// new worker starts, up to kMaxWorkers. Workers idle for kIdleWorkerLifetime
// end, down to kMinWorkers. Tasks never throw out of the pool: an escaping
// exception is reported (see set_failure_reporter) and the worker goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace runtime {

inline constexpr size_t kMinWorkers = 4;
inline constexpr size_t kMaxWorkers = 512;
inline constexpr std::chrono::seconds kIdleWorkerLifetime{30};

/// Receives the text of an exception that escaped a task ("background task
/// failed: ..."). The pool sits below the log writer, so the program installs
/// the log's ERROR line here at start; until then the text goes to standard
/// error. Safe to call from any thread; the reporter must not throw.
using FailureReporter = void (*)(std::string_view message);
void set_failure_reporter(FailureReporter reporter);

/// Queues `task` on the pool; nothing waits for it (a detached task).
void spawn(std::function<void()> task);

/// Runs `work` on the pool and returns a future of its result. Used for
/// blocking work (file dialogs, file and network I/O) from a runtime task or
/// a plain thread; an exception inside `work` reaches the future.
template <class F>
auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto future = task->get_future();
  spawn([task] { (*task)(); });
  return future;
}

/// Runs `work` on the pool and waits for its result on the calling thread
/// (for plain threads that need the runtime, such as the webhook server).
template <class F>
auto block_on(F work) -> std::invoke_result_t<F> {
  return spawn_blocking(std::move(work)).get();
}

/// Sleeps the calling worker or thread; a sleep cut short by a signal is
/// resumed for the time left.
void sleep_for(std::chrono::milliseconds duration);

/// Figures for tests and diagnostics.
struct Stats {
  size_t workers;
  size_t idle;
  size_t queued;
};
Stats stats();

}  // namespace runtime
