// The tool-calling loop: the routed skills are offered to the model as
// function tools; each decision round asks (non-streamed) whether to call
// them, runs the requested calls (up to the per-answer and per-turn caps)
// on their own database connections, feeds the results back and asks again,
// for at most kMaxToolRounds rounds. The turn
// ends with one text: the model's own reply, a streamed answer written from
// the tool results, or a fixed text (failed tools when nothing of the turn
// succeeded, a cancellation, the round limit, a refused claim). A failed
// call ends the calling after its round (whose other calls still run); with
// results beside it the answer is written from all of them.
//
// States of one call:
//   preparing -> deciding -> running calls -> deciding ...      (calls found)
//   deciding  -> checking -> retry -> deciding                  (one forced retry)
//   checking  -> accepted -> answered | streaming final answer
//   running calls -> finished (cancelled; calls failed and none of the turn succeeded)
//   running calls -> streaming final answer (calls failed beside results)
//   deciding (round kMaxToolRounds done) -> streaming final answer | limit text
//   deciding | running calls -> failed (exchange, cancellation check, connection)
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/generation_registry.h"
#include "app/skill_record.h"
#include "chat/generation_options.h"
#include "chat/request_events.h"
#include "platform/result.h"
#include "workflow/workflow_context.h"

namespace http {
class Client;
}
namespace sqlite {
class Connection;
}

namespace chat::tools::call {

inline constexpr int kMaxToolRounds = 6;
/// Calls run from one model answer, and from the whole turn. Calls beyond
/// are not run: each is answered to the model as refused, so one answer
/// asking for thousands of calls costs nothing but its refusals.
inline constexpr size_t kMaxToolCallsPerRound = 16;
inline constexpr size_t kMaxToolCallsPerTurn = 64;

struct ToolLoopRequest {
  const RequestEvents& events;
  const http::Client& client;
  CancellationHandle token;
  bool is_zh = false;
  const workflow::context::WorkflowContext& context;  // messages and the model settings
  std::vector<skills::SkillRecord> routed_skills;     // never empty; offered in this order
  std::vector<skills::SkillRecord> instruction_skills;
  std::optional<std::string> workspace_dir;
  std::optional<std::string> routing_hint;
  std::filesystem::path db_file;  // each tool call opens its own connection to it
  const GenerationOptions& options;
};

/// The loop's reply; `cancelled` when the request was cancelled on the way
/// (the text is then what was produced, or the cancellation text).
struct ToolLoopAnswer {
  std::string text;
  bool cancelled = false;
};

/// The loop. Answers the reply text (already shown to the page, with its
/// done delta), or an error text for a failed exchange, cancellation check,
/// tool connection or final stream (nothing emitted for it). Reports no
/// token usage.
Result<ToolLoopAnswer> run_tool_loop(const ToolLoopRequest& request);

/// A new connection for one tool call: busy wait and foreign keys on. Fails
/// with SQLite's text.
Result<sqlite::Connection> open_tool_connection(const std::filesystem::path& db_file);

}  // namespace chat::tools::call
