// The channel connection test and the simulated message: the two
// asynchronous channel commands whose bodies live in this subsystem.
#include <vector>

#include "app/app_state.h"
#include "channels/adapter_routes.h"
#include "channels/channel_commands.h"
#include "channels/channel_config.h"
#include "channels/channel_record.h"
#include "channels/message_input.h"
#include "channels/pipeline.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace channels::commands {

namespace {

// The outcome of one check. A failed check is still an ordinary answer to the command: ok picks
// the stored status and message goes to the page, while a Result error is kept for a test that
// could not be carried out.
struct CheckResult {
  bool ok;
  std::string message;
};

// Checks by asking the platform for a token. The needed keys are read in the order given, so with
// several missing the first one listed is the one reported.
CheckResult check_token(AppState& state, const channel_server::TokenFetch& fetch, std::string_view what,
                        const std::vector<std::string_view>& needed, const json& credentials, bool is_zh,
                        std::string_view ok_key) {
  // A missing item is known without asking the platform.
  for (auto key : needed) {
    auto item = read_credential_item(credentials, key, is_zh);
    if (!item.ok()) return {false, item.error()};
  }
  // This comes after the credential loop, so a missing item is reported even when no request could
  // be made.
  if (!fetch || !state.http_client) {
    return {false, std::string(what) + (is_zh ? " 连接自检尚不可用" : " connection check is not available yet")};
  }
  auto token = fetch(*state.http_client, credentials, is_zh);
  // Only success matters here: the token itself is dropped, and a failure's text becomes the
  // message.
  if (!token.ok()) return {false, token.error()};
  return {true, std::string(i18n::lookup(is_zh, ok_key))};
}

// Makes no request. A non-blank botToken counts as logged in, so a positive answer means that a
// login is stored, not that the platform still accepts it.
CheckResult check_wechat_personal(const std::string& config_json, bool is_zh) {
  auto credentials = parse_channel_credentials(config_json, is_zh);
  if (!credentials.ok()) return {false, credentials.error()};
  bool logged_in = false;
  if (credentials->is_object()) {
    auto it = credentials->find("botToken");
    logged_in = it != credentials->end() && it->is_string() && !text::is_blank(it->get<std::string>());
  }
  if (logged_in) {
    return {true, is_zh ? "微信个人号已保存登录凭证；启用频道后会由本地 worker 接收私聊消息。"
                        : "WeChat Personal login credentials are saved. After the channel is enabled, the local "
                          "worker will receive private messages."};
  }
  return {false, is_zh ? "微信个人号尚未扫码登录，请先在配置页完成登录。"
                       : "WeChat Personal is not logged in. Complete login on the configuration page first."};
}

CheckResult run_check(AppState& state, const Channel& channel, const json& credentials, bool is_zh) {
  const auto& type = channel.channel_type;
  const auto& fetchers = channel_server::token_fetchers();
  if (type == "feishu") {
    return check_token(state, fetchers.feishu, "Feishu", {"appId", "appSecret"}, credentials, is_zh,
                       "channels.feishuConnectionOk");
  }
  if (type == "wechat_work") {
    return check_token(state, fetchers.wechat_work, "WeCom", {"corpId", "secret"}, credentials, is_zh,
                       "channels.wechatWorkConnectionOk");
  }
  // No request is made for this type either: a non-blank accessToken is enough to pass.
  if (type == "salesmartly") {
    auto token = read_credential_item(credentials, "accessToken", is_zh);
    if (!token.ok()) return {false, token.error()};
    return {true, std::string(i18n::lookup(is_zh, "channels.salesmartlyConnectionOk"))};
  }
  if (type == "wechat_personal") return check_wechat_personal(channel.config_json, is_zh);
  if (type == "qq") return {false, std::string(i18n::lookup(is_zh, "channels.qqSelfCheckUnsupported"))};
  return {false, std::string(i18n::lookup(is_zh, "channels.unsupportedType"))};
}

}  // namespace

// Loads the channel, checks it and stores the outcome. The database lock is taken in separate
// short blocks and is not held during run_check, which may wait on the network. Credentials that
// cannot be parsed return an error before the UPDATE, so the stored status then stays as it was.
Result<json> test_channel_connection(AppState& state, const std::string& channel_id) {
  Channel channel;
  {
    auto db = TRY(state.db.lock());
    channel = TRY(load_channel_by_id(*db, text::trim(channel_id)));
  }
  bool is_zh = false;
  {
    auto db = TRY(state.db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
  }
  auto credentials = TRY(parse_channel_credentials(channel.config_json, is_zh));
  auto check = run_check(state, channel, credentials, is_zh);
  // Read once after the check, so updated_at in the row and checkedAt in the answer are the same
  // moment.
  int64_t now = util::now_ms();
  std::string status = check.ok ? "connected" : "error";
  {
    auto db = TRY(state.db.lock());
    // Binds the id of the loaded row, not the caller's text, which may carry blanks that were
    // trimmed for the lookup.
    TRY(db->execute("UPDATE channels SET status = ?2, updated_at = ?3 WHERE id = ?1", channel.id, status, now));
  }
  return json{{"channelId", channel.id}, {"status", status}, {"message", check.message}, {"checkedAt", now}};
}

// The input is read first, so a malformed message fails before the database is touched. The
// language is read in its own block, which releases the lock before the message enters the
// pipeline.
Result<json> simulate_channel_message(const app::AppHandle& app, AppState& state, const json& input) {
  auto message = TRY(read_message_input(input));
  bool is_zh = false;
  {
    auto db = TRY(state.db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
  }
  std::string label(i18n::lookup(is_zh, "channels.testFailed"));
  auto result = TRY(runtime::process_inbound_message(app, state, std::move(message), label));
  return write_process_result_json(result);
}

}  // namespace channels::commands
