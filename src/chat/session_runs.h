// One running reply per session. A second send or regeneration for a session
// whose reply is still being written would interleave two answers to one
// conversation and race over which reply is the newest, so the commands are
// refused while the session is taken; a caller whose message is already
// stored (a channel turn) waits its turn instead. Process-wide.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace chat {

/// Holds a session for the length of one reply and frees it when destroyed,
/// however the reply ends.
class SessionRun {
 public:
  /// The session's slot, or none while another reply of the session runs.
  static std::optional<SessionRun> try_acquire(const std::string& session_id);
  /// The session's slot, waiting until the running reply (if any) is done.
  static SessionRun acquire(const std::string& session_id);

  SessionRun(SessionRun&& other) noexcept : session_id_(std::move(other.session_id_)) { other.session_id_.reset(); }
  SessionRun& operator=(SessionRun&&) = delete;
  SessionRun(const SessionRun&) = delete;
  ~SessionRun();

  const std::string& session_id() const { return *session_id_; }

 private:
  explicit SessionRun(std::string session_id) : session_id_(std::move(session_id)) {}
  std::optional<std::string> session_id_;
};

/// The session's slot for a send or a regeneration, or "chat.sessionBusy" in
/// the given language while another reply of the session runs.
Result<SessionRun> claim_session(const std::string& session_id, bool is_zh);

/// Whether a reply of the session is running now.
bool session_is_running(const std::string& session_id);

}  // namespace chat
