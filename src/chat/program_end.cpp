// The running replies and the program's end.
#include "chat/program_end.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace chat::program_end {

namespace {

struct Replies {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_set<RunningReply*> running;
  bool ending = false;
};

Replies& replies() {
  static Replies all;
  return all;
}

}  // namespace

RunningReply::RunningReply(CancellationHandle token) : token_(std::move(token)) {
  Replies& all = replies();
  std::lock_guard lock(all.mutex);
  all.running.insert(this);
  if (all.ending) {
    cut_ = true;
    if (token_) token_->cancel();
  }
}

RunningReply::~RunningReply() {
  Replies& all = replies();
  {
    std::lock_guard lock(all.mutex);
    all.running.erase(this);
  }
  all.ended.notify_all();
}

void stop_replies() {
  Replies& all = replies();
  std::lock_guard lock(all.mutex);
  all.ending = true;
  for (RunningReply* reply : all.running) {
    reply->cut_ = true;
    if (reply->token_) reply->token_->cancel();
  }
}

bool ending() {
  Replies& all = replies();
  std::lock_guard lock(all.mutex);
  return all.ending;
}

size_t wait_for_replies(std::chrono::steady_clock::time_point deadline) {
  Replies& all = replies();
  std::unique_lock lock(all.mutex);
  all.ended.wait_until(lock, deadline, [&] { return all.running.empty(); });
  return all.running.size();
}

void resume_for_testing() {
  Replies& all = replies();
  std::lock_guard lock(all.mutex);
  all.ending = false;
}

}  // namespace chat::program_end
