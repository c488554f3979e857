// A mutex that owns its value and becomes poisoned when a holder leaves by an
// exception: later lockers get an error instead of data that a half-finished
// task may have left inconsistent. A mutex given a repair (set_repair) is
// poisoned only until its next locker: the repair runs under the lock, puts
// the value back in order (the shared database rolls back what the failed
// task left open) and clears the poison, so one failed task does not fail
// every later one.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/result.h"

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    /// Releases the lock early (the guard is empty afterwards).
    void release() {
      owner_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// Puts a poisoned value back in order; false leaves it poisoned. Runs
  /// under the lock, on the thread of the next locker; must not throw (a
  /// throw counts as false).
  using Repair = std::function<bool(T&)>;

  /// Sets the repair. Needs: no other thread uses the mutex yet.
  void set_repair(Repair repair) { repair_ = std::move(repair); }

  /// Waits for the lock; a poisoned mutex without a working repair answers
  /// kPoisonedLock.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load() && (for_good_.load() || !repaired())) return fail(kPoisonedLock);
    return Guard(this, std::move(lock));
  }

  /// Poisons the mutex for good: no repair runs (tests use it for a lock
  /// that stays broken).
  void poison() {
    for_good_.store(true);
    poisoned_.store(true);
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  // Called with the lock held.
  bool repaired() {
    if (!repair_) return false;
    bool done = false;
    try {
      done = repair_(value_);
    } catch (...) {
      done = false;
    }
    if (done) poisoned_.store(false);
    return done;
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> for_good_{false};
  Repair repair_;
  T value_{};
};
