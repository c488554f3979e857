// The rolling summary of a session: its record, its one reader and its one
// writer (the compression run), and its JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace context {

/// What the summary covers: every message created at or before
/// `covered_until_created_at` has been merged into `summary`.
struct SessionContextSummary {
  std::string session_id;
  std::string summary;
  std::optional<std::string> covered_until_message_id;
  int64_t covered_until_created_at = 0;
  int64_t source_message_count = 0;  // merged over all runs
  int64_t updated_at = 0;

  bool operator==(const SessionContextSummary&) const = default;
};

/// {"sessionId","summary","coveredUntilMessageId","coveredUntilCreatedAt",
/// "sourceMessageCount","updatedAt"} in that order; null for none.
json serialize_summary(const std::optional<SessionContextSummary>& summary);

}  // namespace context

namespace context::summary {

/// The stored summary of the session; none when it has none. Fails with the
/// database's text (a column of the wrong type included).
Result<std::optional<SessionContextSummary>> load_session_summary(const sqlite::Connection& connection,
                                                                  const std::string& session_id);

/// Inserts or replaces the session's summary in one statement. Fails with
/// the database's text (an unknown session breaks the foreign key).
Status save_session_summary(const sqlite::Connection& connection, const SessionContextSummary& summary);

}  // namespace context::summary
