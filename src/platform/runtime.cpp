#include "platform/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace runtime {

namespace {

void report_to_stderr(std::string_view message) {
  std::fprintf(stderr, "[KR::runtime ERROR] %.*s\n", static_cast<int>(message.size()), message.data());
}

std::atomic<FailureReporter> g_reporter{&report_to_stderr};

void report_failure(const std::string& message) { g_reporter.load()(message); }

class Pool {
 public:
  void push(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Every queued task needs its own idle worker; otherwise start one so a
    // long task can never hold up a short one.
    if (idle_ < queue_.size() && workers_ < kMaxWorkers) {
      ++workers_;
      ++idle_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        --workers_;
        --idle_;
        // With no worker at all the task would never run: that is fatal.
        if (workers_ == 0) throw;
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

  Stats stats() {
    std::lock_guard lock(mutex_);
    return Stats{workers_, idle_, queue_.size()};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      bool woke = ready_.wait_for(lock, kIdleWorkerLifetime, [this] { return !queue_.empty(); });
      if (!woke && workers_ > kMinWorkers) break;
      if (!woke) continue;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      run(task);
      lock.lock();
      ++idle_;
    }
    --idle_;
    --workers_;
  }

  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      report_failure(std::string("background task failed: ") + e.what());
    } catch (...) {
      report_failure("background task failed: unknown exception");
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

// Never destroyed: detached workers may still run while the process exits.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

void set_failure_reporter(FailureReporter reporter) { g_reporter.store(reporter ? reporter : &report_to_stderr); }

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

void sleep_for(std::chrono::milliseconds duration) {
  // std::this_thread::sleep_for resumes after EINTR with the time left.
  std::this_thread::sleep_for(duration);
}

Stats stats() { return pool().stats(); }

}  // namespace runtime
