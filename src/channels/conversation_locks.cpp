// The process-wide registry of conversation locks.
#include "channels/conversation_locks.h"

#include <map>

#include "platform/text.h"

namespace channels::runtime {

void FairLock::lock() {
  std::unique_lock guard(mutex_);
  uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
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
  static auto* registry = new std::map<std::string, std::shared_ptr<FairLock>, std::less<>>();
  std::lock_guard guard(registry_mutex);
  auto& entry = (*registry)[key];
  if (!entry) entry = std::make_shared<FairLock>();
  return entry;
}

}  // namespace channels::runtime
