/*
 * Gives wall-clock milliseconds from a replacement function when one is set, otherwise from the
 * system clock; one mutex guards both replacing and calling it.
 */
#include "platform/clock.h"

#include <mutex>

namespace util {

namespace {
std::mutex clock_mutex;
std::function<int64_t()>& clock_override() {
  static std::function<int64_t()> override_clock;
  return override_clock;
}
}  // namespace

int64_t now_ms() {
  {
    std::lock_guard lock(clock_mutex);
    // The replacement runs with the mutex held, so it must not call now_ms or
    // set_clock_for_testing.
    if (clock_override()) return clock_override()();
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return seconds.count() * 1000 + nanos.count() / 1'000'000;
}

void set_clock_for_testing(std::function<int64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override() = std::move(clock);
}

}  // namespace util
