// Reply generation: one user turn becomes the text of the assistant's
// reply. It checks that a model is configured, loads the skills the agent
// may call, routes the text to at most five of them, and either streams a
// direct answer or hands the turn to the tool-calling loop. Every problem
// becomes an outcome whose reply explains it to the user; it never fails and
// never stores the reply itself.
#pragma once

#include <optional>
#include <string>

#include "app/generation_registry.h"
#include "chat/generation_options.h"
#include "chat/request_events.h"
#include "chat/stream_chunk.h"
#include "workflow/workflow_context.h"

namespace chat {

enum class OutcomeKind { Success, Failed, Cancelled };

struct GenerationOutcome {
  std::string reply;  // the assistant message to store, failures included
  std::optional<TokenUsage> usage;  // a direct answer whose provider reported usage
  std::optional<std::string> error;  // failures and cancellations
  OutcomeKind kind = OutcomeKind::Success;
};

/// "success", "failed" or "cancelled": the workflow-run status of a kind.
const char* outcome_status(OutcomeKind kind);

/// Generates the reply to `user_text` (as sent) with the request's context.
/// Emits the reply's chat_delta events and run steps through `events`, which
/// normally end with a done delta. Locks the shared connection only for its
/// reads and stored steps, never across a provider request.
GenerationOutcome generate_reply(const RequestEvents& events, const workflow::context::WorkflowContext& context,
                                 const std::string& user_text, const CancellationHandle& token,
                                 const GenerationOptions& options);

}  // namespace chat
