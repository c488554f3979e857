// The channel commands of the page: list, save, toggle and delete channels,
// list a channel's recent messages, show the webhook addresses, test a
// connection and push a simulated message through the pipeline.
#pragma once

#include <optional>
#include <string>

#include "app/app_handle.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace app {
class CommandTable;
}

namespace channels::commands {

/// Most message records list_channel_messages answers.
inline constexpr int kMessageListLimit = 20;

struct ChannelInput {
  std::string channelType;
  std::string name;
  bool enabled = false;
  std::optional<std::string> defaultAgentId;
  bool syncExistingSessions = false;
  std::string configJson;
};

/// Strict reader of the save command's "input" object.
Result<ChannelInput> read_channel_input(const json& value);

Result<json> list_channels(AppState& state);
Result<json> save_channel(const app::AppHandle& app, AppState& state, const ChannelInput& input);
Result<json> toggle_channel(const app::AppHandle& app, AppState& state, const std::string& channel_id, bool enabled);
Result<json> delete_channel(const app::AppHandle& app, AppState& state, const std::string& channel_id);
Result<json> list_channel_messages(AppState& state, const std::string& channel_id);
json get_channel_webhook_info();

/// The SaleSmartly receiver address with the webhook secret as its last path
/// segment, the address the platform must call; null when no SaleSmartly
/// channel exists or it has no secret. Shown only when the user asks for it.
/// Fails with the poisoned-lock, database, secret-store or configuration text.
Result<json> salesmartly_receiver_url(AppState& state);

/// The connection test: checks the channel by its type, stores "connected"
/// or "error" as its status and answers {channelId, status, message, checkedAt}.
Result<json> test_channel_connection(AppState& state, const std::string& channel_id);

/// Runs a message typed in the page through the inbound pipeline.
Result<json> simulate_channel_message(const app::AppHandle& app, AppState& state, const json& input);

void register_commands(app::CommandTable& table);

}  // namespace channels::commands
