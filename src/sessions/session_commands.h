// The session commands: list, create, rename, delete, and the workspace
// folder (pick, set or clear, open with the desktop opener). Each synchronous
// command holds the shared connection's lock for all of its work and makes at
// most one change, after all of its checks. Errors are catalogue texts in the
// UI language, or the database's or the system's own text.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace sessions {

/// Every session, newest updated first.
Result<json> list_sessions(AppState& state);

/// A new session of the agent; the title trimmed (the default title when
/// blank); a non-blank folder must pass the folder check and the agent must
/// allow file work. Answers the new record.
Result<json> create_session(AppState& state, const std::string& agent_id, const std::optional<std::string>& title,
                            const std::optional<std::string>& workspace_dir);

/// Answers the renamed record.
Result<json> rename_session(AppState& state, const std::string& session_id, const std::string& title);

/// Deletes the session; its messages, steps, tool-call records, workflow runs,
/// usage rows, summaries, attachment rows, channel bindings and its unsent
/// composer text go with it in
/// one transaction (channel messages and task runs stay, detached), and then
/// its stored attachment copies. On a full disk the reserved space is given
/// back and the deletion tried once more. Answers null.
Result<json> delete_session(AppState& state, const std::string& session_id);

/// Sets (after the folder check and the agent's file-work check) or, for a
/// blank value, clears the folder. Answers the updated record.
Result<json> update_session_workspace_dir(AppState& state, const std::string& session_id,
                                          const std::optional<std::string>& workspace_dir);

/// Starts the desktop opener on the session's folder without waiting for it.
/// Answers null.
Result<json> open_session_workspace_dir(AppState& state, const std::string& session_id);

/// The folder picker; answers the checked canonical path (English check
/// texts), or null when the user cancels. Nothing is stored. Blocks the
/// calling worker thread until the user answers.
Result<json> select_workspace_directory(Shell& shell);

}  // namespace sessions
