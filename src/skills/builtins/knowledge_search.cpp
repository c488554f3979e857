// The knowledge search built-in.
#include "skills/builtins/knowledge_search.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "knowledge/agent_bindings.h"
#include "knowledge/chunk_search.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "skills/builtins/args.h"

namespace skills::builtins {

namespace {

constexpr int64_t kDefaultLimit = 4;
constexpr int64_t kMinLimit = 1;
constexpr int64_t kMaxLimit = 6;

std::string entry_text(size_t position, const knowledge::KnowledgeChunk& chunk, bool is_zh) {
  std::string entry = std::to_string(position) + ". " + chunk.title + "\n" +
                      text::take_chars(chunk.content, kKnowledgeExcerptChars);
  // Leaving here also drops the page number, which is shown only as an addition to a source.
  if (text::is_blank(chunk.source)) return entry;
  entry += "\n" + std::string(i18n::lookup(is_zh, "skills.knowledge.source")) + ": " + chunk.source;
  // The stored page number counts from zero: a stored 0 is shown as page 1.
  if (chunk.pageNumber) entry += i18n::format_with_int(is_zh, "skills.knowledge.page", "page", *chunk.pageNumber + 1);
  return entry;
}

}  // namespace

// An integer outside the range is moved to the nearest bound, not replaced by the default: 0 gives
// 1 and 50 gives 6, while a missing or unusable value gives 4.
int64_t read_knowledge_limit(const json& arguments) {
  if (!arguments.is_object()) return kDefaultLimit;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return kDefaultLimit;
  auto value = jsonx::as_int64(*it);
  if (!value) return kDefaultLimit;
  return std::clamp(*value, kMinLimit, kMaxLimit);
}

Result<std::string> search_knowledge(const json& arguments, const sqlite::Connection& connection,
                                     const std::vector<std::string>& knowledge_base_ids, bool is_zh) {
  // The trimmed text is used for the search and also quoted in the message for no matches. A query
  // of white space alone ends as empty and fails before the database is asked.
  std::string query = text::trim(text_arg(arguments, "query"));
  if (query.empty()) return fail(std::string(i18n::lookup(is_zh, "skills.knowledge.queryRequired")));
  int64_t limit = read_knowledge_limit(arguments);
  auto chunks = TRY(knowledge::search_local_chunks(connection, query, limit, knowledge_base_ids));
  if (chunks.empty()) return i18n::format_with_text(is_zh, "skills.knowledge.noMatches", "query", query);
  std::string result;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The separator goes before each entry but the first, so the text ends without empty lines.
    // Entries are numbered from 1 in the order the search returned them.
    if (i > 0) result += "\n\n";
    result += entry_text(i + 1, chunks[i], is_zh);
  }
  return result;
}

Result<std::string> knowledge_search(const sqlite::Connection& connection, const std::string& session_id,
                                     const json& arguments, bool is_zh) {
  // Two results are nested here: the outer one tells whether the query found a row, the inner one
  // whether its column could be read as text. This TRY unwraps the outer result and the next one
  // the inner, so both failures reach the caller.
  auto agent_column = TRY(connection.query_row(
      "SELECT agent_id FROM sessions WHERE id = ?1",
      [](const sqlite::Statement& row) { return row.checked_text(0); }, session_id));
  std::string agent_id = TRY(std::move(agent_column));
  // The bases come from the agent stored for the session, not from the arguments, so the model's
  // input cannot choose which bases are searched.
  std::vector<std::string> base_ids = TRY(knowledge::agent_knowledge_base_ids(connection, agent_id));
  return search_knowledge(arguments, connection, base_ids, is_zh);
}

Result<std::string> run_knowledge_search(const BuiltinCall& call) {
  return knowledge_search(call.connection, call.sessionId, call.arguments, call.isZh);
}

}  // namespace skills::builtins
