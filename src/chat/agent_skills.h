// The skills one turn may use, read for the session's agent: the callable
// tools, the instruction skills, the MCP tools of the agent's bound
// knowledge sources (all filtered by its capabilities), and the session's
// workspace folder when the agent may write there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/agent_capabilities.h"
#include "app/skill_record.h"
#include "chat/generation_options.h"

namespace sqlite {
class Connection;
}

namespace chat::generation::request {

struct AgentSkills {
  std::vector<skills::SkillRecord> callable;         // builtin, command and mcp, by name
  std::vector<skills::SkillRecord> instruction;      // with instruction content, by name
  std::vector<skills::SkillRecord> bound_knowledge;  // MCP tools named by bound knowledge sources
  std::optional<std::string> workspace_dir;
};

/// The capabilities the tools of a turn from `origin` get: the agent's own,
/// except that a channel turn never gets the command line, workspace
/// writing (and with it no workspace at all), high-risk tools, or the
/// browser (whose "open_external" is the desktop opener), whatever the
/// agent allows: a stranger's message must not write, run or open anything
/// on this computer.
AgentCapabilities turn_capabilities(AgentCapabilities agent, TurnOrigin origin);

/// Reads the skills on the caller's held connection, for the agent's
/// capabilities as a turn from `origin` has them (turn_capabilities); a
/// channel turn gets no script skill that declares the network either. A
/// failing read logs its ERROR line and leaves that list empty (or no
/// folder); it never fails the turn.
AgentSkills load_agent_skills(const sqlite::Connection& connection, const std::string& session_id,
                              const std::string& agent_id, const AgentCapabilities& capabilities,
                              TurnOrigin origin);

}  // namespace chat::generation::request
