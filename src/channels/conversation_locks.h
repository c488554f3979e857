// One lock per external conversation of a channel, so the messages of a
// conversation are answered one at a time in arrival order while different
// conversations run side by side. Entries live for the rest of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace channels::runtime {

/// A lock that grants itself in the order in which tickets were taken.
class FairLock {
 public:
  void lock();
  void unlock();
  /// Takes the next place in line without waiting for it.
  uint64_t take_ticket();
  /// Waits until `ticket` is served; the caller then holds the lock.
  void wait_for(uint64_t ticket);
  /// Gives up a place that will never be waited for, so the line moves past it.
  void abandon(uint64_t ticket);
  /// Tickets handed out so far (holders and waiters since the start).
  uint64_t tickets_issued();

 private:
  void advance_locked();

  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
};

/// Holds a conversation's lock for its lifetime.
class ConversationGuard {
 public:
  explicit ConversationGuard(std::shared_ptr<FairLock> lock) : lock_(std::move(lock)) { lock_->lock(); }
  ~ConversationGuard() { lock_->unlock(); }
  ConversationGuard(const ConversationGuard&) = delete;
  ConversationGuard& operator=(const ConversationGuard&) = delete;

 private:
  std::shared_ptr<FairLock> lock_;
};

/// A place in a conversation's line, taken where a message arrives (the
/// webhook router handles one request at a time) and kept while its work is
/// handed to another thread: messages of one conversation are then answered
/// in arrival order even when their tasks start in another order. Waiting
/// makes it a hold; dropping it releases the hold or gives up the place.
class ConversationPlace {
 public:
  explicit ConversationPlace(std::shared_ptr<FairLock> lock);
  ConversationPlace(ConversationPlace&& other) noexcept;
  ConversationPlace& operator=(ConversationPlace&&) = delete;
  ConversationPlace(const ConversationPlace&) = delete;
  ~ConversationPlace();
  /// Waits for this place's turn (once).
  void wait();

 private:
  std::shared_ptr<FairLock> lock_;
  uint64_t ticket_ = 0;
  bool held_ = false;
};

/// "<trimmed channel id>:<trimmed conversation id>".
std::string conversation_key(std::string_view channel_id, std::string_view external_conversation_id);

/// The lock of the key, made on first use.
std::shared_ptr<FairLock> conversation_lock(const std::string& key);

}  // namespace channels::runtime
