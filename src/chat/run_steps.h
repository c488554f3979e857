// Live run steps: a request's progress, stored in `message_run_steps` for the
// history and sent to the page as "chat_delta" at the same moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct AppState;
class Shell;

namespace sqlite {
class Connection;
}

namespace chat::run_steps {

/// Status a live step of `phase` is stored with; none for "done", which only
/// closes the request's running step.
std::optional<std::string> live_status(std::string_view phase);

/// Stores one live step on a connection the caller holds: closes the
/// request's running steps and adds the new one (none for "done"), in one
/// commit of its own (or inside the caller's transaction), a light one: the
/// steps are progress, rewritten moments later. Never fails: a failing
/// statement only leaves its change out.
void store_live_step(const sqlite::Connection& connection, const std::string& request_id,
                     const std::string& session_id, const std::string& phase, const std::string& label,
                     const std::optional<std::string>& skill_name, const std::optional<std::string>& detail);

/// Emits a live step as "chat_delta"; never fails.
void emit_live_step(Shell& shell, const std::string& request_id, const std::string& session_id,
                    const std::string& phase, const std::string& label, std::optional<std::string> skill_name,
                    std::optional<std::string> detail);

}  // namespace chat::run_steps

namespace chat::commands {

/// Records one live step: store_live_step under the shared connection's
/// lock, then emit_live_step. Takes the lock itself, so the caller must not
/// hold it. Never fails: a poisoned lock or a failing statement only leaves
/// the row out; the event always goes out.
void record_run_step(Shell& shell, AppState& state, const std::string& request_id, const std::string& session_id,
                     const std::string& phase, const std::string& label, std::optional<std::string> skill_name,
                     std::optional<std::string> detail);

}  // namespace chat::commands
