// The memory documents of agents (`agent_memory_docs`): one Markdown text per
// agent, its one reader and its one writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace workflow::context {

/// The agent's document; the empty text when it has none or the read fails
/// for any reason. Never fails. The caller holds the connection.
std::string load_agent_memory_doc(const sqlite::Connection& connection, std::string_view agent_id);

}  // namespace workflow::context

namespace memories {

/// Inserts or replaces the agent's document. Fails with the database's text
/// (an unknown agent breaks the foreign key).
Status save_memory_doc(const sqlite::Connection& connection, std::string_view agent_id, std::string_view content,
                       int64_t updated_at);

}  // namespace memories
