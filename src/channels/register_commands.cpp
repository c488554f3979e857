// The channel runtime's command handlers.
#include "channels/channel_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "channels/message_input.h"
#include "channels/wechat_personal_login.h"

namespace channels::commands {

// Fills the command table with the channel commands, each a thin adapter that pulls named
// arguments out of the call and passes them, with the shared state, to a function that does the
// work. Two input readers are registered beside the handlers under type names, and the
// personal-WeChat login commands are added last.
void register_commands(app::CommandTable& table) {
  // Parses only to accept or reject: the parsed value is dropped, and a parse error becomes the
  // returned status through TRY.
  table.set_input_reader("ChannelInput", [](const json& value) -> Status {
    TRY(read_channel_input(value));
    return {};
  });
  table.set_input_reader("ChannelMessageInput", [](const json& value) -> Status {
    TRY(read_message_input(value));
    return {};
  });
  table.set_handler("list_channels", [](const app::Call& call) { return list_channels(*call.state); });
  table.set_handler("save_channel", [](const app::Call& call) -> Result<json> {
    // Parsed again here because the reader above hands back a status, not the parsed input; a
    // failure returns before anything is saved.
    auto input = TRY(read_channel_input(call.args.input("input")));
    return save_channel(call.app, *call.state, input);
  });
  table.set_handler("toggle_channel", [](const app::Call& call) {
    return toggle_channel(call.app, *call.state, call.args.text("channelId"), call.args.flag("enabled"));
  });
  table.set_handler("delete_channel",
                    [](const app::Call& call) { return delete_channel(call.app, *call.state, call.args.text("channelId")); });
  table.set_handler("list_channel_messages",
                    [](const app::Call& call) { return list_channel_messages(*call.state, call.args.text("channelId")); });
  table.set_handler("get_channel_webhook_info", [](const app::Call& call) -> Result<json> {
    json info = get_channel_webhook_info();
    // The secret leaves the program only when the user asks to see it.
    if (!call.args.flag("includeSecret")) return info;
    // Checked only on this path: the plain info above needs no state, while the receiver URL is
    // built from it.
    if (call.state == nullptr) return fail("the application state is not registered yet");
    info["salesmartlyReceiverUrl"] = TRY(salesmartly_receiver_url(*call.state));
    return info;
  });
  table.set_handler("test_channel_connection",
                    [](const app::Call& call) { return test_channel_connection(*call.state, call.args.text("channelId")); });
  table.set_handler("simulate_channel_message", [](const app::Call& call) {
    return simulate_channel_message(call.app, *call.state, call.args.input("input"));
  });
  wechat_personal_worker::register_login_commands(table);
}

}  // namespace channels::commands
