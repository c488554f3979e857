// One lock per external conversation of a channel, so the messages of a
// conversation are answered one at a time in arrival order while different
// conversations run side by side. Entries live for the rest of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace channels::runtime {

/// A lock that grants itself in the order in which waiters arrived.
class FairLock {
 public:
  void lock();
  void unlock();
  /// Tickets handed out so far (holders and waiters since the start).
  uint64_t tickets_issued();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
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

/// "<trimmed channel id>:<trimmed conversation id>".
std::string conversation_key(std::string_view channel_id, std::string_view external_conversation_id);

/// The lock of the key, made on first use.
std::shared_ptr<FairLock> conversation_lock(const std::string& key);

}  // namespace channels::runtime
