// Folding a long conversation into its rolling summary. One routine serves
// both moments: before a reply (only when the context is nearly full) and in
// a background task after a reply (also at a lower band, and for sessions with
// many messages).
//
// A call ends one of three ways: skipped (nothing emitted), or "started"
// followed by exactly one of "completed" and "failed". A pre-check error is
// returned and emits nothing. At most one run per session is in progress,
// across both moments and all tasks; a second call finds the session taken
// and skips, it is never queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "context/summary.h"
#include "models/provider_timeouts.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace http {
class Client;
}
namespace sqlite {
class Connection;
}

namespace context::compression {

enum class CompressionReason { BeforeReply, AfterReply, MessageCount };

/// What the pre-check decided.
struct CompressionPlan {
  int64_t count = 0;  // pending older messages
  int64_t chars = 0;  // estimated prompt characters
  CompressionReason reason = CompressionReason::BeforeReply;
  bool zh = false;
};

/// Holds one session in the process-wide set of sessions under compression
/// and takes it out again when destroyed, however the run ends.
class CompressionSlot {
 public:
  /// The slot, or none when the session already has a run (or the set's
  /// lock is poisoned).
  static std::optional<CompressionSlot> acquire(const std::string& session_id);
  CompressionSlot(CompressionSlot&& other) noexcept : session_id_(std::move(other.session_id_)) {
    other.session_id_.reset();
  }
  CompressionSlot& operator=(CompressionSlot&&) = delete;
  CompressionSlot(const CompressionSlot&) = delete;
  ~CompressionSlot();

 private:
  explicit CompressionSlot(std::string session_id) : session_id_(std::move(session_id)) {}
  std::optional<std::string> session_id_;
};

/// Takes the session out of the set; a poisoned set is left as it is.
void release_session_slot(const std::string& session_id);

/// The "started" detail: "context.plan.detail" with its reason, count and
/// characters filled in.
std::string format_plan_detail(const CompressionPlan& plan);

/// The pre-check on a held connection: none when the agent has compression
/// off, the session is too short, too little is pending, or the estimate is
/// below the moment's band. Fails with the database's text.
Result<std::optional<CompressionPlan>> plan_compression(const sqlite::Connection& connection,
                                                        const std::string& session_id, bool post_reply);

/// The whole routine. Locks `state.db` only around its own database steps,
/// never across the model request or the events. Answers the new summary
/// when a run completed; none when skipped or when a started run failed (the
/// failure goes out as the "failed" event and an ERROR line); an error only
/// for a failing pre-check.
Result<std::optional<SessionContextSummary>> compress_session_context(
    AppState& state, Shell& shell, const std::string& session_id, bool post_reply,
    const chat::ProviderTimeouts& timeouts = chat::completion_timeouts());

/// The background task after a reply: its own plain connection to
/// `db_file` (a prepared database), a task-local state around it, the routine in
/// the after-reply moment, the result discarded. A database that cannot be
/// opened ends the task with an ERROR line.
void run_post_reply_compression(Shell& shell, const std::filesystem::path& db_file,
                                const std::filesystem::path& data_dir, std::shared_ptr<http::Client> client,
                                const std::string& session_id,
                                const chat::ProviderTimeouts& timeouts = chat::completion_timeouts());

/// Starts run_post_reply_compression as a detached task on the runtime and
/// returns at once. The handle keeps the shell alive for the task.
void spawn_post_reply_compression(app::AppHandle app, std::filesystem::path db_file, std::filesystem::path data_dir,
                                  std::shared_ptr<http::Client> client, std::string session_id);

}  // namespace context::compression
