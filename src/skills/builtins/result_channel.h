// A channel that several worker threads send into and one waiting caller
// reads from, for built-ins that race outside services against a deadline.
// The channel closes once every sender is gone; a send after the receiver
// has gone is dropped, so a worker that finishes late ends quietly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace skills::builtins {

template <class T>
class ResultChannel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  /// One end a worker owns. Copies count as further senders.
  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { detach(); }

    /// Queues `value`; false (and the value dropped) when nobody reads any more.
    bool send(T value) {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
      shared_->changed.notify_all();
      return true;
    }

   private:
    friend class ResultChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
    void attach() {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void detach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
      shared_->changed.notify_all();
    }
    std::shared_ptr<Shared> shared_;
  };

  /// What one wait gave.
  enum class Wait { Message, Empty, Closed };

  ResultChannel() : shared_(std::make_shared<Shared>()) {}
  ~ResultChannel() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
  }
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;

  Sender sender() { return Sender(shared_); }

  /// Waits up to `timeout` for the next message: Message (stored in `out`),
  /// Empty when none came in time, Closed when none is queued and every
  /// sender is gone.
  Wait receive_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!shared_->queue.empty()) {
      out.emplace(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      return Wait::Message;
    }
    return shared_->senders == 0 ? Wait::Closed : Wait::Empty;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace skills::builtins
