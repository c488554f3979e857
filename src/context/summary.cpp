// Reading and writing `session_context_summaries`.
#include "context/summary.h"

#include "platform/sqlite.h"

namespace context {

namespace {

// The column numbers follow the SELECT list in load_session_summary, so the two must change
// together. Only the covered message id may be NULL; a failed check on any column ends the mapping
// with its error.
Result<SessionContextSummary> map_summary_row(const sqlite::Statement& row) {
  SessionContextSummary out;
  out.session_id = TRY(row.checked_text(0));
  out.summary = TRY(row.checked_text(1));
  out.covered_until_message_id = TRY(row.checked_optional_text(2));
  out.covered_until_created_at = TRY(row.checked_int(3));
  out.source_message_count = TRY(row.checked_int(4));
  out.updated_at = TRY(row.checked_int(5));
  return out;
}

}  // namespace

json serialize_summary(const std::optional<SessionContextSummary>& summary) {
  if (!summary) return nullptr;
  json out = json::object();
  out["sessionId"] = summary->session_id;
  out["summary"] = summary->summary;
  // A missing id is written as null and the key stays, so a reader finds the same six keys in
  // every summary object.
  out["coveredUntilMessageId"] =
      summary->covered_until_message_id ? json(*summary->covered_until_message_id) : json(nullptr);
  out["coveredUntilCreatedAt"] = summary->covered_until_created_at;
  out["sourceMessageCount"] = summary->source_message_count;
  out["updatedAt"] = summary->updated_at;
  return out;
}

}  // namespace context

namespace context::summary {

Result<std::optional<SessionContextSummary>> load_session_summary(const sqlite::Connection& connection,
                                                                  const std::string& session_id) {
  // Two failures are kept apart here. The outer TRY catches a failing query; a found row then
  // still holds the mapper's own Result, which the last TRY unwraps. A row with a bad column is
  // therefore an error and is not mistaken for a session without a summary.
  auto row = TRY(connection.query_optional(
      "SELECT session_id, summary, covered_until_message_id, covered_until_created_at, source_message_count, "
      "updated_at FROM session_context_summaries WHERE session_id = ?1",
      map_summary_row, session_id));
  if (!row) return std::optional<SessionContextSummary>{};
  return std::optional<SessionContextSummary>(TRY(std::move(*row)));
}

Status save_session_summary(const sqlite::Connection& connection, const SessionContextSummary& summary) {
  // On a conflict the new values overwrite the old ones and nothing is added up, so the caller
  // must pass the accumulated message count: saving 20 over a stored 12 leaves 20, not 32. The ON
  // CONFLICT clause needs session_id to be unique in the table.
  TRY(connection.execute(
      "INSERT INTO session_context_summaries (session_id, summary, covered_until_message_id, "
      "covered_until_created_at, source_message_count, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(session_id) DO UPDATE SET summary = excluded.summary, "
      "covered_until_message_id = excluded.covered_until_message_id, "
      "covered_until_created_at = excluded.covered_until_created_at, "
      "source_message_count = excluded.source_message_count, updated_at = excluded.updated_at",
      summary.session_id, summary.summary, summary.covered_until_message_id, summary.covered_until_created_at,
      summary.source_message_count, summary.updated_at));
  return {};
}

}  // namespace context::summary
