// Stopping web crawls from the page. Each running preview lists a stop flag
// for as long as it runs; the cancel command raises every listed flag. The
// crawl looks at its flag between pages, during its pauses and while it
// reads a page, and the waiting preview answers as soon as it is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace web_import::crawl {

/// How often a waiting preview or a pausing crawl looks at its flag.
inline constexpr std::chrono::milliseconds kStopPoll{50};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// Lists a fresh, lowered flag for as long as the object lives. The flag is
/// shared, so work that outlives the listing may keep reading it.
class RunningCrawl {
 public:
  RunningCrawl();
  ~RunningCrawl();
  RunningCrawl(const RunningCrawl&) = delete;
  RunningCrawl& operator=(const RunningCrawl&) = delete;

  const StopFlag& flag() const { return flag_; }

 private:
  StopFlag flag_;
};

/// Raises the flag of every listed crawl; the number of crawls told.
size_t cancel_running_crawls();

/// Whether a flag (none is never raised) is raised.
bool is_stopped(const std::atomic<bool>* flag);

}  // namespace web_import::crawl
