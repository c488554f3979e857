// The knowledge search built-in: passages from the local knowledge bases the
// conversation's agent is bound to, as a short numbered list for the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace sqlite {
class Connection;
}

namespace skills::builtins {

/// Characters of a chunk's text an entry quotes.
inline constexpr size_t kKnowledgeExcerptChars = 900;

/// `limit`: an integer clamped into 1..6; anything else (missing, a
/// fraction, an exponent, a text, past the signed 64-bit range) 4.
int64_t read_knowledge_limit(const json& arguments);

/// Searches `knowledge_base_ids` for the trimmed `query` (blank fails with
/// "skills.knowledge.queryRequired") and writes one entry per hit: "n.
/// title", the first 900 characters of the text, and the source with its
/// page when the source is not blank; entries apart by an empty line. No hit
/// gives "skills.knowledge.noMatches". Database failures pass through.
Result<std::string> search_knowledge(const json& arguments, const sqlite::Connection& connection,
                                     const std::vector<std::string>& knowledge_base_ids, bool is_zh);

/// The tool: the session's agent (an unknown session fails with "Query
/// returned no rows" before anything else is read), its bound bases, then
/// search_knowledge.
Result<std::string> knowledge_search(const sqlite::Connection& connection, const std::string& session_id,
                                     const json& arguments, bool is_zh);

/// The built-in as the dispatcher runs it.
Result<std::string> run_knowledge_search(const BuiltinCall& call);

}  // namespace skills::builtins
