// A session's workspace folder: the one folder the agent's file and shell
// tools may work in for that session.
#pragma once

#include <string>

#include "platform/result.h"

namespace sessions {

/// The canonical absolute form of an existing folder (symbolic links and dot
/// components resolved, relative paths against the working directory; bytes
/// that are not UTF-8 shown as U+FFFD). Fails with "sessions.workspaceNotExists"
/// when the path cannot be reached, "sessions.workspaceNotDir" when it is not a
/// folder (in the given language), or the system's text. Creates nothing.
Result<std::string> check_workspace_dir(const std::string& path, bool is_zh);

}  // namespace sessions
