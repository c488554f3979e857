#include "shell/page_recovery.h"

namespace shell {

bool PageRecovery::process_ended(ProcessEnd end, Clock::time_point now) {
  if (end == ProcessEnd::ByProgram) return false;
  // The load awaited has ended one way or the other; a new one is awaited
  // from when it is made.
  loaded_at_.reset();
  while (!recent_.empty() && now - recent_.front() >= kRecoveryWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= kRecoveriesPerWindow) return false;
  recent_.push_back(now);
  pending_ = end == ProcessEnd::OutOfMemory ? "memory" : "crashed";
  return true;
}

std::optional<json> PageRecovery::notice_on_boot() {
  loaded_at_.reset();
  if (!pending_) return std::nullopt;
  json payload = json::object();
  payload["reason"] = *pending_;
  pending_.reset();
  return payload;
}

}  // namespace shell
