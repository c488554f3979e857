// Gathering the context of one generation request.
#include "workflow/workflow_context.h"

#include "app/agent_capabilities.h"
#include "app/app_state.h"
#include "context/compression.h"
#include "context/summary.h"
#include "db/read_connections.h"
#include "i18n/language.h"
#include "knowledge/agent_bindings.h"
#include "knowledge/source_links.h"
#include "knowledge/source_query.h"
#include "memories/memory_store.h"
#include "models/context_provider.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/history.h"
#include "workflow/knowledge_refs.h"
#include "workflow/stored_steps.h"

namespace workflow::context {

namespace {

/// Where the steps of this request go.
struct StepTarget {
  const std::string& workflow_run_id;
  const std::string& request_id;
  const std::string& session_id;
  const std::string& user_message_id;  // where the request's history ends
};

Status store_step(const sqlite::Connection& connection, const StepTarget& target, const std::string& phase,
                  const char* zh, const char* en, const sorted_json& detail, const std::string& status = "done") {
  const bool is_zh = i18n::ui_language_is_zh(connection);
  return append_workflow_step(connection, target.workflow_run_id, target.request_id, target.session_id, phase,
                              is_zh ? zh : en, jsonx::dump(detail), status);
}

sorted_json titles_of(const std::vector<knowledge::KnowledgeItem>& items) {
  sorted_json titles = sorted_json::array();
  for (const auto& item : items) titles.push_back(item.title);
  return titles;
}

/// What the external sources gave: their items and the step's detail.
struct ExternalResult {
  std::vector<knowledge::KnowledgeItem> items;
  sorted_json sources = sorted_json::array();
  sorted_json failures = sorted_json::array();
  size_t results = 0;
  bool failed() const { return !failures.empty(); }
};

/// Queries the sources one after another, without the lock. A source whose
/// key did not open is reported as failed without a request.
ExternalResult query_sources(const http::Client& client, const std::vector<QueriedSource>& sources,
                             const std::string& user_text) {
  ExternalResult result;
  for (const auto& [source, key_error] : sources) {
    result.sources.push_back({{"id", source.id}, {"name", source.name}});
    auto items = key_error ? Result<std::vector<knowledge::KnowledgeItem>>(fail(*key_error))
                           : knowledge::query_http_source(client, source, user_text, kExternalResults);
    if (!items.ok()) {
      result.failures.push_back({{"error", items.error()}, {"sourceId", source.id}, {"sourceName", source.name}});
      continue;
    }
    result.results += items->size();
    for (auto& item : items.value()) result.items.push_back(std::move(item));
  }
  return result;
}

sorted_json capabilities_detail(const AgentCapabilities& c) {
  return {{"browser", c.browser},     {"contextCompression", c.contextCompression},
          {"dangerousSkills", c.dangerousSkills},
          {"knowledge", c.knowledge}, {"memory", c.memory},
          {"network", c.network},     {"safeSkills", c.safeSkills},
          {"shell", c.shell},         {"workspaceWrite", c.workspaceWrite}};
}

/// The part gathered under one hold of the shared lock.
struct LockedPart {
  WorkflowContext context;
  AgentCapabilities capabilities;
  size_t linked_sources = 0;  // every source linked to the agent, whatever its state
  std::vector<QueriedSource> queried;
};

Result<LockedPart> gather_locked(AppState& state, const StepTarget& target, const std::string& user_text) {
  auto db = TRY(state.db.lock());
  const sqlite::Connection& connection = *db;
  LockedPart part;
  WorkflowContext& context = part.context;
  context.agent = TRY(models::agent::load_session_agent(connection, target.session_id));
  part.capabilities = models::agent::parse_capabilities(context.agent.capabilities_json);
  context.model = resolve_model_provider(connection, context.agent.default_model);
  context.recent_messages = TRY(
      history::load_recent_messages(connection, target.session_id, target.user_message_id, kRecentMessages));
  if (part.capabilities.memory) context.memory = load_agent_memory_doc(connection, context.agent.id);
  if (part.capabilities.contextCompression) {
    auto summary = TRY(::context::summary::load_session_summary(connection, target.session_id));
    if (summary) context.summary = summary->summary;
  }
  if (!part.capabilities.knowledge) return part;

  auto base_ids = TRY(knowledge::agent_knowledge_base_ids(connection, context.agent.id));
  context.knowledge_refs = TRY(search_local_knowledge(connection, base_ids, user_text));
  sorted_json detail = {{"knowledgeBases", base_ids.size()},
                        {"queryChars", text::char_count(text::trim_view(user_text))},
                        {"results", context.knowledge_refs.size()},
                        {"titles", titles_of(context.knowledge_refs)}};
  TRY(store_step(connection, target, "retrieve_knowledge", "已检索上下文知识", "Retrieved contextual knowledge", detail));
  auto sources = TRY(knowledge::list_agent_sources(connection, context.agent.id));
  part.linked_sources = sources.size();
  part.queried = attach_queried_source_keys(connection, state.data_dir_path, sources);
  return part;
}

Status add_external_knowledge(AppState& state, const StepTarget& target, const std::string& user_text,
                              LockedPart& part) {
  ExternalResult external = query_sources(*state.http_client, part.queried, user_text);
  auto db = TRY(state.db.lock());
  sorted_json detail = {{"failures", external.failures},
                        {"queryChars", text::char_count(text::trim_view(user_text))},
                        {"results", external.results},
                        {"sources", external.sources}};
  TRY(store_step(*db, target, "retrieve_external_knowledge", "已检索外部知识源", "Retrieved external knowledge sources",
                 detail, external.failed() ? "error" : "done"));
  auto& refs = part.context.knowledge_refs;
  for (auto& item : external.items) refs.push_back(std::move(item));
  refs = merge_knowledge_references(std::move(refs));
  return {};
}

Status record_prepared(AppState& state, const StepTarget& target, const LockedPart& part) {
  const WorkflowContext& context = part.context;
  auto db = TRY(state.db.lock());
  sorted_json detail = {{"capabilities", capabilities_detail(part.capabilities)},
                        {"externalSources", part.linked_sources},
                        {"history", context.history_count},
                        {"knowledge", context.knowledge_refs.size()},
                        {"knowledgeTitles", titles_of(context.knowledge_refs)},
                        {"memoryChars", context.memory.size()},
                        {"summaryChars", context.summary.size()}};
  return store_step(*db, target, "prepare_context", "已准备工作流上下文", "Prepared workflow context", detail);
}

}  // namespace

Result<WorkflowContext> prepare_workflow_context(Shell& shell, AppState& state, const std::string& workflow_run_id,
                                                 const std::string& request_id, const std::string& session_id,
                                                 const std::string& user_message_id, const std::string& user_text,
                                                 const chat::ProviderTimeouts& timeouts) {
  // A failed or skipped compression leaves the summary as it stands.
  (void)::context::compression::compress_session_context(state, shell, session_id, false, timeouts);
  const StepTarget target{workflow_run_id, request_id, session_id, user_message_id};
  // The session's size is counted on its index, beside the shared
  // connection; its characters are read only for a usage estimate, once the
  // reply is in (see history_chars).
  const int64_t count = TRY(db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) {
    return history::count_session_messages(connection, session_id, user_message_id);
  }));
  LockedPart part = TRY(gather_locked(state, target, user_text));
  part.context.history_count = count;
  if (part.capabilities.knowledge && part.linked_sources > 0) TRY(add_external_knowledge(state, target, user_text, part));
  TRY(record_prepared(state, target, part));
  return std::move(part.context);
}

}  // namespace workflow::context
