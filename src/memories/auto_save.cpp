// The auto-save of a memory document, serialised per agent.
#include "memories/auto_save.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/agent_capabilities.h"
#include "app/app_state.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "memories/memory_request.h"
#include "memories/memory_store.h"
#include "models/agent_record.h"
#include "models/model_settings.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/history.h"

namespace memories {

namespace {

// Rewrites an agent's memory document from the recent messages of one session. The flow resolves
// the session to its agent, takes that agent's mutex, loads messages, settings and document, asks
// the model and stores the answer. Each database helper locks the shared connection and lets it go
// on return, while the agent mutex spans everything from the read to the write. The agent mutex
// must be taken while the connection is free: waiting for it with the connection held could
// deadlock with a save that needs the connection to finish.
constexpr const char* kArea = "memory";

/// One mutex per agent with a save in progress or waiting. Entries go when
/// their last holder lets go.
class AgentLocks {
 public:
  // The map holds weak pointers, so the returned shared pointer is what keeps the mutex alive.
  // While one caller still has it, a second caller for the same agent gets the same mutex.
  std::shared_ptr<std::mutex> for_agent(const std::string& agent_id) {
    std::lock_guard guard(mutex_);
    // Sweeping on each call keeps the map from growing with every agent that was ever saved.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[agent_id];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// A single instance for the process; a second registry would hand out a different mutex for the
// same agent and the saves would no longer exclude each other.
AgentLocks& agent_locks() {
  static AgentLocks locks;
  return locks;
}

/// Whose document a session writes, and whether it may.
struct Target {
  std::string agent_id;
  bool memory_enabled = false;
  bool is_zh = false;
};

Result<Target> load_target(AppState& state, const std::string& session_id) {
  auto db = TRY(state.db.lock());
  Target target;
  target.is_zh = i18n::ui_language_is_zh(*db);
  auto agent_id = TRY(db->query_row("SELECT agent_id FROM sessions WHERE id = ?1",
                                    [](const sqlite::Statement& s) { return s.checked_text(0); }, session_id));
  // The query and the column read fail separately: the TRY above covers the query, this one the
  // text of the column.
  target.agent_id = TRY(std::move(agent_id));
  auto agent = TRY(models::agent::load_session_agent(*db, session_id));
  target.memory_enabled = models::agent::parse_capabilities(agent.capabilities_json).memory;
  return target;
}

/// What the rewrite starts from.
struct Inputs {
  std::vector<history::ChatMessage> messages;
  ModelSettings settings;
  std::string current_doc;
};

Result<Inputs> load_inputs(AppState& state, const std::string& session_id, const std::string& agent_id) {
  auto db = TRY(state.db.lock());
  Inputs inputs;
  // The inner query takes the newest messages, the outer one puts them back in chronological
  // order, with rowid settling equal timestamps both times. Of 25 non-system messages, the 6th to
  // the 25th come out, oldest first.
  auto stmt = TRY(db->prepare(
      "SELECT id, session_id, role, content, created_at FROM (SELECT id, session_id, role, content, created_at, "
      "rowid AS stored FROM messages WHERE session_id = ?1 AND role != 'system' "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?2) ORDER BY created_at ASC, stored ASC"));
  TRY(stmt.bind_all(session_id, kRecentMessageLimit));
  while (TRY(stmt.step())) inputs.messages.push_back(TRY(history::map_message_row(stmt)));
  inputs.settings = settings::load_active_model_settings(*db);
  inputs.current_doc = workflow::context::load_agent_memory_doc(*db, agent_id);
  return inputs;
}

Status store(AppState& state, const std::string& agent_id, const std::string& doc) {
  auto db = TRY(state.db.lock());
  return save_memory_doc(*db, agent_id, doc, util::now_ms());
}

}  // namespace

Result<int64_t> auto_save_memory_doc(AppState& state, const std::string& session_id,
                                     const chat::ProviderTimeouts& timeouts) {
  logs::info(kArea, "auto_save: triggered for session=" + session_id);
  Target target = TRY(load_target(state, session_id));
  if (!target.memory_enabled) {
    logs::info(kArea, "auto_save: skipped because agent memory capability is disabled");
    return 0;
  }
  // Held from reading the current document to writing the new one.
  auto agent_lock = agent_locks().for_agent(target.agent_id);
  // Declared after agent_lock, so it unlocks before the shared pointer is released; otherwise the
  // last holder could destroy a mutex that is still locked.
  std::lock_guard serial(*agent_lock);

  Inputs inputs = TRY(load_inputs(state, session_id, target.agent_id));
  logs::info(kArea, "auto_save: agent=" + target.agent_id + " msgs=" + std::to_string(inputs.messages.size()) +
                        " model=" + inputs.settings.model +
                        " doc_chars=" + std::to_string(inputs.current_doc.size()));
  if (text::is_blank(inputs.settings.apiKey) || text::is_blank(inputs.settings.model)) {
    logs::warn(kArea, "auto_save: model not configured, skipping");
    return 0;
  }
  // Reported as an error, unlike a failed model request below, which is logged and answered with
  // 0.
  if (!state.http_client) return fail("HTTP client is not available");
  auto doc = update_doc(*state.http_client, inputs.settings, inputs.current_doc, inputs.messages, target.is_zh,
                        timeouts);
  if (!doc.ok()) {
    logs::error(kArea, "auto_save: LLM failed: " + doc.error());
    return 0;
  }
  // Storing a blank answer would wipe the existing document.
  if (text::is_blank(doc.value())) {
    logs::warn(kArea, "auto_save: LLM returned empty doc, keeping existing");
    return 0;
  }
  // Without dialogue lines update_doc hands back the current document. If that is not blank, it is
  // stored again with a new timestamp and counts as 1.
  TRY(store(state, target.agent_id, doc.value()));
  logs::info(kArea, "auto_save: doc updated (" + std::to_string(doc.value().size()) + " chars)");
  return 1;
}

}  // namespace memories
