// The channel as every part of the channel runtime and the adapters see it:
// one `channels` row, its JSON form for the page, the loaders by id and by
// type, and the listed form of one channel message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace channels {

/// The five channel types, in the order of the channel list.
inline constexpr std::string_view kChannelTypes[] = {"feishu", "salesmartly", "wechat_personal", "wechat_work", "qq"};

/// The columns every channel query selects, in the order map_channel_row reads.
inline constexpr std::string_view kChannelColumns =
    "id, channel_type, name, enabled, status, default_agent_id, config_json, created_at, updated_at";

struct Channel {
  std::string id;
  std::string channel_type;
  std::string name;
  bool enabled = false;
  std::string status;
  std::optional<std::string> default_agent_id;
  /// As the loaders return it, credentials are open (clear text) in memory;
  /// the stored text keeps them sealed (see credential_secrets.h).
  std::string config_json;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

/// One channel_messages row as the message list shows it.
struct ChannelMessageRecord {
  std::string id;
  std::string channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> external_message_id;
  std::string direction;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::string content;
  std::string status;
  std::string error;
  int64_t created_at = 0;
};

bool is_channel_type(std::string_view type);

/// Reads the nine kChannelColumns of the current row; a column of another
/// storage type gives the database layer's text. `enabled` is true only for
/// the stored integer 1. The config text is returned as stored.
Result<Channel> map_channel_row(const sqlite::Statement& row);

/// The channel of that type (bound untrimmed), enabled or not, with its
/// credentials opened. No row: "Query returned no rows"; a sealed credential
/// that does not open: the secret store's text.
Result<Channel> load_channel_by_type(const sqlite::Connection& connection, std::string_view channel_type);

/// The same for the channel with that id.
Result<Channel> load_channel_by_id(const sqlite::Connection& connection, std::string_view channel_id);

/// {"id","channelType","name","enabled","status","defaultAgentId","configJson","createdAt","updatedAt"}.
json write_channel_json(const Channel& channel);

namespace commands {

/// The channel with its name replaced by the label of its type in the UI
/// language, or by the stored name trimmed for a type without one.
Channel localize_channel_name(Channel channel, bool is_zh);

/// Reads the eleven columns of the message-list query.
Result<ChannelMessageRecord> map_channel_message_row(const sqlite::Statement& row);

json write_channel_message_json(const ChannelMessageRecord& record);

}  // namespace commands
}  // namespace channels
