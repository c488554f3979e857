// Where channel work runs: a small pool of threads of its own, never the
// runtime's threads that the page's commands use, and one line per external
// conversation. A line's jobs run one at a time in the order they were
// queued; different lines run side by side on the pool, taking turns. A
// backlog is data (a job waiting in its line), not a parked thread, so a
// flood of messages in one conversation costs memory for the jobs and
// nothing else. A line is forgotten as soon as it is empty, so the registry
// only holds conversations with work.
//
//   push(key) -> line has jobs, not running -> a worker takes the front job
//   -> job runs (a turn, or the sending of a conversation's replies) -> next
//   job of the line, or the line is removed
//
// A job may also wait for its time (push_at: a reply's next try after a
// failed send). It waits as data too, on one timer thread, and joins its
// line when it is due; it holds neither the line nor a worker meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace channels::runtime {

/// Threads of the process-wide channel pool.
inline constexpr size_t kChannelWorkers = 4;

class TurnQueue {
 public:
  using Job = std::function<void()>;

  /// Starts `workers` threads (at least one).
  explicit TurnQueue(size_t workers);
  /// Stops taking jobs, waits for the running ones and drops the rest.
  ~TurnQueue();
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  /// The process-wide queue, started on first use and never destroyed.
  static TurnQueue& shared();
  /// The process-wide pool `name`, of `workers` threads, apart from the
  /// shared one: started on the first use of its name (later calls get it
  /// whatever `workers` they give) and never destroyed. Callers keep the
  /// names few and fixed.
  static TurnQueue& pool(const std::string& name, size_t workers);

  /// Queues `job` at the end of the line `key`. `channel_id`, when not
  /// empty, counts the job as pending for that channel until it ends. An
  /// exception escaping a job is logged; the line goes on.
  void push(const std::string& key, const std::string& channel_id, Job job);
  /// Runs `job` on the pool in no line of its own order (work that only
  /// prepares a message, such as reading its files).
  void run_unordered(Job job);
  /// Queues `job` at the end of the line `key` once the wall clock
  /// (util::now_ms) reaches `due_ms`, at once when it has. A key has at most
  /// one job waiting for its time: scheduling the key again keeps the
  /// earlier time and the job given with it, so callers give one kind of
  /// job per key.
  void push_at(const std::string& key, int64_t due_ms, Job job);
  /// Jobs waiting for their time.
  size_t scheduled() const;
  /// Forgets every job waiting for its time (a test program that ends, or
  /// one test's retries that must not reach the next).
  void drop_scheduled();

  /// Waits until no job is queued or running; false when `limit` passed
  /// first.
  bool wait_until_idle(std::chrono::milliseconds limit);

  /// Jobs of the channel queued or running.
  size_t pending(std::string_view channel_id) const;
  /// Lines that hold queued or running jobs.
  size_t lines() const;
  size_t threads() const { return threads_.size(); }

 private:
  struct Line {
    std::deque<std::pair<std::string, Job>> jobs;  // (channel id, job)
    bool running = false;
  };

  struct Waiting {
    int64_t due_ms = 0;
    Job job;
  };

  void work();
  void run_timer();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::unordered_map<std::string, Line> lines_;
  std::deque<std::string> ready_lines_;  // lines with a job and none running, oldest first
  std::unordered_map<std::string, size_t> pending_;
  size_t unordered_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  mutable std::mutex timer_mutex_;
  std::condition_variable timer_changed_;
  std::unordered_map<std::string, Waiting> waiting_;
  bool timer_stopping_ = false;
  std::thread timer_;  // started by the first push_at
};

/// Waits for the process-wide queue and the named pools to run dry together,
/// those that were ever started (a test program does so before it ends,
/// since a turn still running while the process tears down its libraries
/// crashes it, and a test before the next, whose replies must not reach
/// it); false after `limit`. Jobs waiting for their time are dropped first:
/// none may start later.
bool wait_for_channel_work(std::chrono::milliseconds limit);

/// "<trimmed channel id>:<trimmed conversation id>", the line of a
/// conversation.
std::string conversation_key(std::string_view channel_id, std::string_view external_conversation_id);

}  // namespace channels::runtime
