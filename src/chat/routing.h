// Keyword tool routing: which tools a user turn may need, decided locally
// from the text before any model is asked. The text sets intent flags; the
// agent's capabilities remove the skills it may not call; the remaining
// skills are scored against the intent and at most five are kept; a hint
// for the tool loop names the matched intents; and when nothing could be
// routed, a text says which capability or skill is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_capabilities.h"
#include "app/skill_record.h"

namespace chat::generation::request {

/// Most skills offered to the model in one turn.
inline constexpr size_t kMaxRoutedSkills = 5;

/// The thirteen keyword-derived flags of one user text.
struct ToolIntent {
  bool browser = false;
  bool calculator = false;
  bool datetime = false;
  bool filesystem_read = false;
  bool filesystem_write = false;
  bool knowledge = false;
  bool presentation = false;
  bool shell = false;
  bool mcp = false;
  bool weather = false;
  bool web_fetch = false;
  bool web_search = false;
  bool news_research = false;  // refines web_search; never counts on its own

  /// Any of the first twelve flags.
  bool any() const;
  /// "ToolIntent { browser: false, calculator: true, ... }" for log lines.
  std::string debug() const;

  bool operator==(const ToolIntent&) const = default;
};

/// The flags of a user text (trimmed and lower-cased; plain substring tests).
ToolIntent detect_tool_intent(std::string_view user_text);

/// The skills the agent may call, in their given order: network tools need
/// Safe skills and Network, the shell tool Shell and High-risk, the browser
/// tool Safe skills, Network and Browser, knowledge search the Knowledge
/// flag; every other skill is judged by its permission level (an unknown
/// level is never allowed).
std::vector<skills::SkillRecord> filter_skills_by_capabilities(const std::vector<skills::SkillRecord>& skills,
                                                               const AgentCapabilities& capabilities);

/// Scores of the skills that are candidates for the intent (score above 0),
/// in list order.
std::vector<std::pair<int32_t, skills::SkillRecord>> route_skills_by_intent(
    const std::vector<skills::SkillRecord>& skills, const ToolIntent& intent);

/// At most kMaxRoutedSkills skills for the intent, best first (ties by name),
/// narrowed to the web or weather tool for pure web or weather requests.
/// Writes the router's INFO line (none without callable skills).
std::vector<skills::SkillRecord> select_routed_skills(const std::vector<skills::SkillRecord>& callable,
                                                      const ToolIntent& intent);

/// Appends the agent's bound MCP knowledge tools not routed yet (names
/// compared exactly) when the intent asks for knowledge or code structure,
/// then keeps the first kMaxRoutedSkills.
void add_bound_knowledge_skills(std::vector<skills::SkillRecord>& routed, const std::vector<skills::SkillRecord>& bound,
                                const ToolIntent& intent);

/// The system text telling the tool loop which intents matched, with the
/// trimmed user text; none when no hint applies.
std::optional<std::string> routing_hint(const ToolIntent& intent, const std::vector<skills::SkillRecord>& routed,
                                        std::string_view user_text);

/// The detail of the model-request step when the agent has callable skills
/// but none was routed, saying why no tool goes to the model this turn, in
/// the given language: no tool keyword in the message (the turn is taken as
/// chat, writing or analysis), an MCP tool asked for while the agent has
/// none ("chat.routeMcpToolMissing": a server's tools join the skills once
/// it is on and tested or refreshed), or no callable skill that matches
/// ("chat.routeNoMatch").
std::string unrouted_detail(const ToolIntent& intent, const std::vector<skills::SkillRecord>& callable, bool is_zh);

/// When nothing was routed: the text naming the capability or skill the
/// request lacks, in the given language; none when the turn may simply be
/// answered directly.
std::optional<std::string> capability_missing_message(const ToolIntent& intent, const AgentCapabilities& capabilities,
                                                      bool is_zh);

/// For a turn from a channel where nothing was routed: the catalogue text
/// "chat.channelToolsWithheld" when the request asks for a tool channel
/// turns never get (command line, file writing, browser), whatever the
/// agent allows; none otherwise.
std::optional<std::string> channel_tools_withheld_message(const ToolIntent& intent, bool is_zh);

}  // namespace chat::generation::request
