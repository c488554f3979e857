// The rows a new database starts with: the default knowledge base, the first
// model provider (from the legacy model settings), four default agents bound
// to the default knowledge base, and a welcome session with one message.
// Seeded texts follow the system locale at the moment of seeding, not the
// interface language setting; afterwards they are ordinary rows.
#pragma once

#include <span>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace db::seeds {

/// Id of the knowledge base every database has and every default agent uses.
inline constexpr std::string_view kDefaultKnowledgeBaseId = "kb_default";

/// One default agent in both languages.
struct DefaultAgentTemplate {
  std::string_view name_zh;
  std::string_view name_en;
  std::string_view description_zh;
  std::string_view description_en;
  std::string_view system_prompt_zh;
  std::string_view system_prompt_en;
};

/// The four default agents in seeding order; the first is the Work Assistant,
/// which owns the welcome session.
std::span<const DefaultAgentTemplate> default_agent_templates();

/// Inserts `kb_default` unless it exists (an existing row keeps its texts).
/// Fails with SQLite's error text.
Status insert_default_knowledge_base(const sqlite::Connection& connection);

/// Inserts the active provider from the legacy settings "model_base_url",
/// "model_api_key", "model_name" and "model_temperature". The key is copied as
/// stored, never read or logged. Fails with SQLite's error text.
Status insert_legacy_default_provider(const sqlite::Connection& connection);

/// Seeds the default agents, binds them to `kb_default` (creating it first if it
/// is missing), and adds the welcome session and its message. Not wrapped in a
/// transaction: rows written before a failure stay. Fails with SQLite's error
/// text, or the template error when no template is the Work Assistant.
Status seed_first_run(const sqlite::Connection& connection);

/// A stored temperature as a decimal number; 0.7 when it does not parse or is
/// not finite.
double parse_temperature(std::string_view text);

}  // namespace db::seeds
