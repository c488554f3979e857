// Running one mirrored MCP tool for the conversation engine's tool loop: the
// whole short-lived exchange (start the server, initialise, one "tools/call",
// stop it) behind one call that never fails as a call.
#pragma once

#include <string>

#include "app/skill_record.h"
#include "platform/json.h"

namespace sqlite {
class Connection;
}

namespace mcp {

/// What one tool call came to: the text handed back to the model, and
/// whether it counts as a failed call (status "error") or a finished one.
struct ToolCallOutcome {
  bool is_error = false;
  std::string text;
};

/// Runs the tool named by `skill`'s metadata ({"serverId", "toolName"}) on
/// its server, with `arguments` (the parsed arguments, any JSON value) as the
/// call's "arguments".
///
/// Needs: an open connection of the caller's own (read for the server row
/// and its sealed environment values) and the UI-language flag (true =
/// Chinese) for the fixed texts. Answers the tool's text, cut to
/// kMaxTextChars characters; a result whose "isError" is the boolean true is
/// an error outcome. Every failure is an error outcome with its text: missing
/// metadata, the metadata reader's message, "Query returned no rows" for a
/// server that is gone, a disabled server, the client's start, time-out,
/// closed-output or protocol texts. Blocks the calling thread for up to two
/// request time-outs (initialise and the call); the server is always stopped
/// (its whole process group killed) before it returns.
ToolCallOutcome call_tool(const sqlite::Connection& connection, const skills::SkillRecord& skill,
                          const json& arguments, bool is_zh);

}  // namespace mcp
