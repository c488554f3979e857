// The channel pool and its conversation lines.
#include "channels/turn_queue.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>

#include "logs/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace channels::runtime {

TurnQueue::TurnQueue(size_t workers) {
  const size_t count = workers == 0 ? 1 : workers;
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

TurnQueue::~TurnQueue() {
  {
    std::lock_guard guard(timer_mutex_);
    timer_stopping_ = true;
  }
  timer_changed_.notify_all();
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

namespace {

std::atomic<TurnQueue*> g_shared{nullptr};

/// The named pools, by name; they are never destroyed either.
struct Pools {
  std::mutex mutex;
  std::map<std::string, TurnQueue*, std::less<>> by_name;
};

Pools& pools() {
  static Pools* made = new Pools();
  return *made;
}

/// Every queue started so far.
std::vector<TurnQueue*> started_queues() {
  std::vector<TurnQueue*> queues;
  if (TurnQueue* shared = g_shared.load()) queues.push_back(shared);
  std::lock_guard guard(pools().mutex);
  for (const auto& [name, queue] : pools().by_name) queues.push_back(queue);
  return queues;
}

}  // namespace

TurnQueue& TurnQueue::shared() {
  // Never destroyed: its threads may still run a turn while the process ends.
  static TurnQueue* queue = [] {
    auto* made = new TurnQueue(kChannelWorkers);
    g_shared = made;
    return made;
  }();
  return *queue;
}

TurnQueue& TurnQueue::pool(const std::string& name, size_t workers) {
  std::lock_guard guard(pools().mutex);
  auto [it, made] = pools().by_name.try_emplace(name, nullptr);
  if (made) it->second = new TurnQueue(workers);
  return *it->second;
}

bool TurnQueue::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock guard(mutex_);
  return idle_.wait_for(guard, limit, [this] { return lines_.empty(); });
}

bool wait_for_channel_work(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto queues = started_queues();
    for (TurnQueue* queue : queues) queue->drop_scheduled();
    for (TurnQueue* queue : queues) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !queue->wait_until_idle(left)) return false;
    }
    // A job of one queue may have handed work to another that was already
    // found idle: done only when every queue is idle at once.
    const bool all_idle = std::all_of(queues.begin(), queues.end(), [](TurnQueue* q) { return q->lines() == 0 && q->scheduled() == 0; });
    if (all_idle && queues.size() == started_queues().size()) return true;
  }
}

void TurnQueue::push(const std::string& key, const std::string& channel_id, Job job) {
  {
    std::lock_guard guard(mutex_);
    Line& line = lines_[key];
    const bool was_idle = line.jobs.empty() && !line.running;
    line.jobs.emplace_back(channel_id, std::move(job));
    if (!channel_id.empty()) ++pending_[channel_id];
    if (!was_idle) return;
    ready_lines_.push_back(key);
  }
  ready_.notify_one();
}

void TurnQueue::run_unordered(Job job) {
  std::string key;
  {
    std::lock_guard guard(mutex_);
    // A control character keeps these keys apart from every conversation key.
    key = "\x01unordered:" + std::to_string(unordered_++);
  }
  push(key, "", std::move(job));
}

void TurnQueue::push_at(const std::string& key, int64_t due_ms, Job job) {
  {
    std::lock_guard guard(timer_mutex_);
    if (timer_stopping_) return;
    if (!timer_.joinable()) timer_ = std::thread([this] { run_timer(); });
    auto it = waiting_.find(key);
    if (it != waiting_.end() && it->second.due_ms <= due_ms) return;
    waiting_[key] = Waiting{due_ms, std::move(job)};
  }
  timer_changed_.notify_all();
}

size_t TurnQueue::scheduled() const {
  std::lock_guard guard(timer_mutex_);
  return waiting_.size();
}

void TurnQueue::drop_scheduled() {
  std::unordered_map<std::string, Waiting> dropped;
  {
    std::lock_guard guard(timer_mutex_);
    dropped.swap(waiting_);
  }
  timer_changed_.notify_all();
  // What the jobs hold is released outside the lock.
}

void TurnQueue::run_timer() {
  // The wall clock may be set while a job waits: the wait is cut into short
  // pieces so a due time is seen within one of them either way.
  constexpr int64_t kLongestNap = 1000;
  std::unique_lock guard(timer_mutex_);
  for (;;) {
    if (timer_stopping_) return;
    if (waiting_.empty()) {
      timer_changed_.wait(guard);
      continue;
    }
    auto earliest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
      return a.second.due_ms < b.second.due_ms;
    });
    const int64_t now = util::now_ms();
    if (earliest->second.due_ms > now) {
      timer_changed_.wait_for(guard, std::chrono::milliseconds(std::min(earliest->second.due_ms - now, kLongestNap)));
      continue;
    }
    std::string key = earliest->first;
    Job job = std::move(earliest->second.job);
    waiting_.erase(earliest);
    guard.unlock();
    push(key, "", std::move(job));
    guard.lock();
  }
}

size_t TurnQueue::pending(std::string_view channel_id) const {
  std::lock_guard guard(mutex_);
  auto it = pending_.find(std::string(channel_id));
  return it == pending_.end() ? 0 : it->second;
}

size_t TurnQueue::lines() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

void TurnQueue::work() {
  std::unique_lock guard(mutex_);
  for (;;) {
    ready_.wait(guard, [this] { return stopping_ || !ready_lines_.empty(); });
    if (stopping_) return;
    std::string key = std::move(ready_lines_.front());
    ready_lines_.pop_front();
    Line& line = lines_[key];
    auto [channel_id, job] = std::move(line.jobs.front());
    line.jobs.pop_front();
    line.running = true;
    guard.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logs::error("channels", std::string("channel work failed: ") + e.what());
    } catch (...) {
      logs::error("channels", "channel work failed: unknown exception");
    }
    job = nullptr;  // whatever the job holds is released outside the lock
    guard.lock();
    if (!channel_id.empty()) {
      auto it = pending_.find(channel_id);
      if (it != pending_.end() && --it->second == 0) pending_.erase(it);
    }
    Line& after = lines_[key];
    after.running = false;
    if (after.jobs.empty()) {
      lines_.erase(key);
      if (lines_.empty()) idle_.notify_all();
    } else {
      // To the back: a long line takes turns with the others instead of
      // keeping a worker to itself.
      ready_lines_.push_back(std::move(key));
      ready_.notify_one();
    }
  }
}

std::string conversation_key(std::string_view channel_id, std::string_view external_conversation_id) {
  return text::trim(channel_id) + ":" + text::trim(external_conversation_id);
}

}  // namespace channels::runtime
