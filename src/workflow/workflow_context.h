// The context one generation request runs with: the session's agent, the
// provider that answers, the whole history, the agent's memory document,
// the session's summary and the knowledge references for the user's text.
// Gathering it first lets an almost full session be compressed, and leaves
// stored run steps saying what was retrieved.
#pragma once

#include <string>
#include <vector>

#include "knowledge/chunk_search.h"
#include "models/agent_record.h"
#include "models/model_settings.h"
#include "models/provider_timeouts.h"
#include "platform/result.h"
#include "sessions/message_record.h"

struct AppState;
class Shell;

namespace workflow::context {

/// Messages of the session a request's prompt looks at, newest last.
inline constexpr int64_t kRecentMessages = 24;

/// Everything a request needs besides its text; every field is a copy.
struct WorkflowContext {
  agents::AgentRecord agent;
  ModelSettings model;
  /// The newest kRecentMessages messages up to this request's own user
  /// message, oldest first, that message last; without extras. Messages
  /// other requests of the session stored after it are not among them. The
  /// rest of the history is only counted, so a long conversation costs a
  /// request no more than a new one.
  std::vector<history::ChatMessage> recent_messages;
  int64_t history_count = 0;  // messages of the session up to this request's own
  /// Their characters, for the usage estimate: not read here (that reads
  /// every text of the session before the request could leave); the run
  /// reads them once the reply is in, only when the provider reported no
  /// usage.
  int64_t history_chars = 0;
  std::string memory;   // empty without the memory capability
  std::string summary;  // empty without the context-compression capability
  std::vector<knowledge::KnowledgeItem> knowledge_refs;  // empty without the knowledge capability
};

/// Gathers the context: a compression before the reply (its outcome
/// ignored), then under the shared lock the agent, provider, recent history,
/// memory, summary and local knowledge, and the keys of the sources it will
/// query; the automatic external sources are queried one after another
/// without the lock. Writes the stored steps "retrieve_knowledge",
/// "retrieve_external_knowledge" and "prepare_context" under the workflow
/// run. Fails with the poisoned-lock text, the text of a failing load or
/// search, or a step that cannot be stored; a failing external source
/// (its key included) is only recorded. `user_message_id` is the stored
/// message the request answers (`user_text`): the history ends there.
/// `timeouts` bound the compression's model request.
Result<WorkflowContext> prepare_workflow_context(Shell& shell, AppState& state, const std::string& workflow_run_id,
                                                 const std::string& request_id, const std::string& session_id,
                                                 const std::string& user_message_id, const std::string& user_text,
                                                 const chat::ProviderTimeouts& timeouts = chat::completion_timeouts());

}  // namespace workflow::context
