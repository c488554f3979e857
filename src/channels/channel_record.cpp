// Channel rows: mapping, loading with opened credentials, JSON forms.
#include "channels/channel_record.h"

#include <algorithm>

#include "channels/credential_secrets.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/channel_label.h"

namespace channels {

namespace {

// Loads one channel row and turns rows into structs and structs into JSON. Both public loaders
// pass through here: the row is mapped by map_channel_row, then its stored config text is replaced
// by the opened form, so a failure in either step fails the whole load. The inner TRY unwraps the
// query's result and the outer one the mapper's own. `where` is pasted into the SQL and must stay
// a fixed column name, while `key` is bound as ?1.
Result<Channel> load_where(const sqlite::Connection& connection, std::string_view where, std::string_view key) {
  std::string sql = "SELECT " + std::string(kChannelColumns) + " FROM channels WHERE " + std::string(where) + " = ?1";
  auto channel = TRY(TRY(connection.query_row(sql, [](const sqlite::Statement& s) { return map_channel_row(s); }, key)));
  channel.config_json = TRY(open_config_json(connection, channel.config_json));
  return channel;
}

}  // namespace

// Exact, case-sensitive match: "qq" is found, "QQ" or " qq" is not.
bool is_channel_type(std::string_view type) {
  return std::find(std::begin(kChannelTypes), std::end(kChannelTypes), type) != std::end(kChannelTypes);
}

// Columns are read by position, so a change to the order of kChannelColumns must be made here too.
// The first column that fails ends the mapping with its error.
Result<Channel> map_channel_row(const sqlite::Statement& row) {
  Channel channel;
  channel.id = TRY(row.checked_text(0));
  channel.channel_type = TRY(row.checked_text(1));
  channel.name = TRY(row.checked_text(2));
  channel.enabled = TRY(row.checked_int(3)) == 1;
  channel.status = TRY(row.checked_text(4));
  channel.default_agent_id = TRY(row.checked_optional_text(5));
  channel.config_json = TRY(row.checked_text(6));
  channel.created_at = TRY(row.checked_int(7));
  channel.updated_at = TRY(row.checked_int(8));
  return channel;
}

// The type is not checked against kChannelTypes here; it is only compared with the stored column.
Result<Channel> load_channel_by_type(const sqlite::Connection& connection, std::string_view channel_type) {
  return load_where(connection, "channel_type", channel_type);
}

Result<Channel> load_channel_by_id(const sqlite::Connection& connection, std::string_view channel_id) {
  return load_where(connection, "id", channel_id);
}

// configJson goes out as a string of JSON text, not a nested object, and just as the struct holds
// it: after a loader, with credentials open.
json write_channel_json(const Channel& channel) {
  return json{{"id", channel.id},
              {"channelType", channel.channel_type},
              {"name", channel.name},
              {"enabled", channel.enabled},
              {"status", channel.status},
              {"defaultAgentId", jsonx::or_null(channel.default_agent_id)},
              {"configJson", channel.config_json},
              {"createdAt", channel.created_at},
              {"updatedAt", channel.updated_at}};
}

namespace commands {

// Works on its own copy, so the stored name stays as it is.
Channel localize_channel_name(Channel channel, bool is_zh) {
  channel.name = history::channel_display_name(channel.channel_type, channel.name, is_zh);
  return channel;
}

// Also positional: only columns 2, 3, 5 and 6 are read as optional, while `error` at 9 is read as
// required text.
Result<ChannelMessageRecord> map_channel_message_row(const sqlite::Statement& row) {
  ChannelMessageRecord r;
  r.id = TRY(row.checked_text(0));
  r.channel_id = TRY(row.checked_text(1));
  r.session_id = TRY(row.checked_optional_text(2));
  r.external_message_id = TRY(row.checked_optional_text(3));
  r.direction = TRY(row.checked_text(4));
  r.sender_id = TRY(row.checked_optional_text(5));
  r.sender_name = TRY(row.checked_optional_text(6));
  r.content = TRY(row.checked_text(7));
  r.status = TRY(row.checked_text(8));
  r.error = TRY(row.checked_text(9));
  r.created_at = TRY(row.checked_int(10));
  return r;
}

// The key set is the same for every message, with or without a session or sender.
json write_channel_message_json(const ChannelMessageRecord& r) {
  return json{{"id", r.id},
              {"channelId", r.channel_id},
              {"sessionId", jsonx::or_null(r.session_id)},
              {"externalMessageId", jsonx::or_null(r.external_message_id)},
              {"direction", r.direction},
              {"senderId", jsonx::or_null(r.sender_id)},
              {"senderName", jsonx::or_null(r.sender_name)},
              {"content", r.content},
              {"status", r.status},
              {"error", r.error},
              {"createdAt", r.created_at}};
}

}  // namespace commands
}  // namespace channels
