// Sessions as the page and the start-up snapshot see them: the session row,
// its agent's name and, for a channel conversation, where it comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace sessions {

/// Where a channel-bound session comes from.
struct SessionChannelSource {
  std::string channel_id;
  std::string channel_type;
  std::string channel_name;  // the type's display label, else the stored name trimmed
  std::string external_conversation_id;
  std::optional<std::string> sender_id;  // of the newest inbound channel message
  std::optional<std::string> sender_name;
};

struct SessionRecord {
  std::string id;
  std::string agent_id;
  std::string agent_name;
  std::string title;
  std::optional<std::string> workspace_dir;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<SessionChannelSource> channel_source;
};

/// How many sessions the start-up snapshot loads.
inline constexpr int64_t kSnapshotSessionLimit = 50;

/// One row of the session query; a NULL in a required column fails the row.
Result<SessionRecord> map_session_row(const sqlite::Statement& row);

/// Every session (or the `kSnapshotSessionLimit` newest when `limited`), most
/// recently updated first, channel labels in the UI language read through the
/// same connection. The caller holds the connection's lock.
Result<std::vector<SessionRecord>> query_sessions(const sqlite::Connection& connection, bool limited);

/// One session; an unknown id answers "Query returned no rows".
Result<SessionRecord> load_session(const sqlite::Connection& connection, const std::string& session_id);

json session_to_json(const SessionRecord& record);
json serialize_sessions(const std::vector<SessionRecord>& records);

}  // namespace sessions
