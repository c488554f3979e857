#include "platform/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "logs/log.h"

namespace runtime {

namespace {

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
      logs::error("runtime", std::string("background task failed: ") + e.what());
    } catch (...) {
      logs::error("runtime", "background task failed: unknown exception");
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

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

void sleep_for(std::chrono::milliseconds duration) {
  // std::this_thread::sleep_for resumes after EINTR with the time left.
  std::this_thread::sleep_for(duration);
}

Stats stats() { return pool().stats(); }

}  // namespace runtime
