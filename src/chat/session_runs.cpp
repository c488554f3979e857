// The process-wide set of sessions with a reply being written.
#include "chat/session_runs.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "i18n/catalogue.h"

namespace chat {

namespace {

// Plain locks: nothing that can fail or throw runs while they are held.
struct RunningSessions {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> ids;
};

RunningSessions& running() {
  // Never destroyed: a detached reply may still end while the process exits.
  static auto* sessions = new RunningSessions();
  return *sessions;
}

}  // namespace

std::optional<SessionRun> SessionRun::try_acquire(const std::string& session_id) {
  RunningSessions& sessions = running();
  std::lock_guard lock(sessions.mutex);
  if (!sessions.ids.insert(session_id).second) return std::nullopt;
  return SessionRun(session_id);
}

SessionRun SessionRun::acquire(const std::string& session_id) {
  RunningSessions& sessions = running();
  std::unique_lock lock(sessions.mutex);
  sessions.freed.wait(lock, [&] { return !sessions.ids.contains(session_id); });
  sessions.ids.insert(session_id);
  return SessionRun(session_id);
}

SessionRun::~SessionRun() {
  if (!session_id_) return;
  RunningSessions& sessions = running();
  {
    std::lock_guard lock(sessions.mutex);
    sessions.ids.erase(*session_id_);
  }
  sessions.freed.notify_all();
}

Result<SessionRun> claim_session(const std::string& session_id, bool is_zh) {
  auto slot = SessionRun::try_acquire(session_id);
  if (!slot) return fail(std::string(i18n::lookup(is_zh, "chat.sessionBusy")));
  return std::move(*slot);
}

bool session_is_running(const std::string& session_id) {
  RunningSessions& sessions = running();
  std::lock_guard lock(sessions.mutex);
  return sessions.ids.contains(session_id);
}

}  // namespace chat
