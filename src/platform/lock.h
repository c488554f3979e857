// A mutex that owns its value and becomes poisoned for good when a holder
// leaves by an exception: later lockers get an error instead of data that a
// half-finished task may have left inconsistent.
#pragma once

#include <atomic>
#include <exception>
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
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poison();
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

  /// Waits for the lock; a poisoned mutex answers kPoisonedLock.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return fail(kPoisonedLock);
    return Guard(this, std::move(lock));
  }

  void poison() { poisoned_.store(true); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};
