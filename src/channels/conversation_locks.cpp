// The process-wide registry of conversation locks.
#include "channels/conversation_locks.h"

#include <map>

#include "platform/text.h"

namespace channels::runtime {

void FairLock::lock() { wait_for(take_ticket()); }

uint64_t FairLock::take_ticket() {
  std::lock_guard guard(mutex_);
  return next_ticket_++;
}

void FairLock::wait_for(uint64_t ticket) {
  std::unique_lock guard(mutex_);
  // Tests for equality, so a ticket must be waited for before its turn is released or given up:
  // once serving_ has moved past it, the wait would not end.
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

// Needs mutex_ held by the caller. With serving_ at 3 and tickets 4 and 5 abandoned, it steps to
// 4, erases it, steps to 5, erases it and stops at 6.
void FairLock::advance_locked() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FairLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    advance_locked();
  }
  // Wakes all waiters because each waits for a different ticket; waking just one could pick a
  // thread whose turn it is not, and the line would stall.
  turn_.notify_all();
}

void FairLock::abandon(uint64_t ticket) {
  {
    std::lock_guard guard(mutex_);
    if (ticket == serving_) {
      advance_locked();
    } else {
      abandoned_.insert(ticket);
    }
  }
  turn_.notify_all();
}

ConversationPlace::ConversationPlace(std::shared_ptr<FairLock> lock)
    : lock_(std::move(lock)), ticket_(lock_->take_ticket()) {}

// Moving empties other.lock_, which its destructor tests, so the ticket is released or abandoned
// once.
ConversationPlace::ConversationPlace(ConversationPlace&& other) noexcept
    : lock_(std::move(other.lock_)), ticket_(other.ticket_), held_(other.held_) {}

ConversationPlace::~ConversationPlace() {
  if (!lock_) return;
  if (held_) {
    lock_->unlock();
  } else {
    lock_->abandon(ticket_);
  }
}

void ConversationPlace::wait() {
  if (!lock_ || held_) return;
  lock_->wait_for(ticket_);
  held_ = true;
}

uint64_t FairLock::tickets_issued() {
  std::lock_guard guard(mutex_);
  return next_ticket_;
}

std::string conversation_key(std::string_view channel_id, std::string_view external_conversation_id) {
  return text::trim(channel_id) + ":" + text::trim(external_conversation_id);
}

std::shared_ptr<FairLock> conversation_lock(const std::string& key) {
  static std::mutex registry_mutex;
  // Allocated and not deleted, so threads still running at process exit find the registry intact.
  static auto* registry = new std::map<std::string, std::shared_ptr<FairLock>, std::less<>>();
  std::lock_guard guard(registry_mutex);
  auto& entry = (*registry)[key];
  if (!entry) entry = std::make_shared<FairLock>();
  return entry;
}

}  // namespace channels::runtime
