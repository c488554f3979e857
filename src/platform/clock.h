// Wall-clock and monotonic time. Tests may move the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace util {

/// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
int64_t now_ms();

/// Replaces the wall clock (tests); an empty function restores the real one.
void set_clock_for_testing(std::function<int64_t()> clock);

/// Whole milliseconds elapsed on a monotonic clock since construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace util
