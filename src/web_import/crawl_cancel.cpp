// The list of running crawls and their stop flags.
#include "web_import/crawl_cancel.h"

#include <mutex>
#include <vector>

namespace web_import::crawl {

namespace {

// Keeps a process-wide, mutex-guarded list of stop flags: a RunningCrawl adds its flag when built
// and removes it when destroyed, and cancelling raises those listed at that moment.
struct Registry {
  std::mutex mutex;
  std::vector<StopFlag> running;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

RunningCrawl::RunningCrawl() : flag_(std::make_shared<std::atomic<bool>>(false)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.running.push_back(flag_);
}

RunningCrawl::~RunningCrawl() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Shared pointers compare by address, so only this object's flag goes, whatever values the
  // others hold.
  std::erase(r.running, flag_);
}

size_t cancel_running_crawls() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const StopFlag& flag : r.running) flag->store(true);
  return r.running.size();
}

bool is_stopped(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

}  // namespace web_import::crawl
