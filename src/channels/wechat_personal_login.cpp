// The QR login commands of the personal-WeChat channel.
#include "channels/wechat_personal_login.h"

#include <atomic>
#include <cctype>

#include "app/app_state.h"
#include "app/command.h"
#include "channels/config_item.h"
#include "channels/credential_secrets.h"
#include "channels/wechat_personal_worker.h"
#include "channels/worker_launch.h"
#include "db/settings_store.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace wechat_personal_worker {
namespace {

// The English text comes first in the arguments although `zh` selects the second, so swapping the
// two at a call shows the wrong language.
std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

// Keeps the unreserved URL characters and writes the other bytes as % with two upper-case hex
// digits. It works on bytes, so a UTF-8 character becomes several groups: "a/b" gives "a%2Fb", the
// slash being 0x2F.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative, which
  // std::isalnum does not allow and which would index kHex below its start.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A copy of what the commands need from the database, so that the lock can be released before a
// request goes out. The stored form is kept beside the opened one because save_login hands it to
// seal_config_json.
struct LoginChannel {
  std::string id;
  std::string stored_config;  // as stored (secrets sealed)
  std::string config;         // opened
  bool zh = false;
};

// The language and the channel, under the database lock.
Result<LoginChannel> load_login_channel(AppState& state, const std::string& channel_id) {
  // Held until the function returns, which covers the opening of the config. The callers lock
  // again afterwards for their own reads and writes.
  auto db = TRY(state.db.lock());
  LoginChannel channel;
  // Read before the row, because the message for a missing channel already needs the language.
  channel.zh = i18n::ui_language_is_zh(*db);
  auto row = TRY(db->query_optional(
      "SELECT id, config_json FROM channels WHERE id = ?1 AND channel_type = 'wechat_personal'",
      [](const sqlite::Statement& r) { return std::make_pair(r.column_text(0), r.column_text(1)); },
      text::trim(channel_id)));
  // The query also filters on the type, so the id of a channel of another type ends here like an
  // unknown one.
  if (!row)
    return fail(pick(channel.zh, "Save the WeChat Personal channel configuration first.", "请先保存微信个人号频道配置"));
  channel.id = row->first;
  channel.stored_config = row->second;
  channel.config = TRY(channels::open_config_json(*db, row->second));
  return channel;
}

Result<json> credentials_of(const LoginChannel& channel) {
  auto config = channels::workers::parse_config(channel.config);
  if (!config) return fail(pick(channel.zh, "Channel configuration must be valid JSON.", "频道配置必须是有效 JSON"));
  return channels::workers::credentials_of(*config);
}

// Common to both iLink requests. `limit` bounds the whole exchange, not just the connecting, which
// is what ends a status request that stays open without an answer.
http::Request ilink_request(std::string method, std::string url, std::chrono::milliseconds limit) {
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = std::move(method);
  request.url = std::move(url);
  request.header("iLink-App-Id", "bot");
  request.header("iLink-App-ClientVersion", "132099");
  request.total_timeout = limit;
  return request;
}

// 0 means no override. Atomic because a test may set it while a command reads it on another
// thread.
std::atomic<int64_t> scan_status_override_ms{0};

std::chrono::milliseconds scan_status_timeout() {
  const int64_t override_ms = scan_status_override_ms.load();
  return override_ms > 0 ? std::chrono::milliseconds(override_ms) : kScanStatusTimeout;
}

// One settings row per channel: start_login overwrites the code of an earlier attempt, and
// login_status finds the latest under the same key.
std::string settings_key(const std::string& channel_id) { return "wechat_personal_login:" + channel_id; }

// accountName is present even when no account is known, as null, so the answer has the same fields
// in each state.
json status_answer(std::string_view status, std::string message, std::optional<std::string> account) {
  json answer = json::object();
  answer["status"] = status;
  answer["message"] = std::move(message);
  answer["accountName"] = account ? json(*account) : json(nullptr);
  answer["checkedAt"] = util::now_ms();
  return answer;
}

// Writes the confirmed login into the channel's credentials.
Status save_login(AppState& state, const LoginChannel& channel, const std::string& api_root,
                  const std::string& bot_token, const std::optional<std::string>& account) {
  const std::string invalid =
      pick(channel.zh, "WeChat Personal channel config must be valid JSON.", "微信个人号频道配置必须是有效 JSON");
  auto config = channels::workers::parse_config(channel.config);
  // A null config counts as one not filled in yet and becomes an object below. Other values that
  // are not objects, such as a list, are refused instead of being overwritten.
  if (!config || !(config->is_object() || config->is_null())) return fail(invalid);
  if (config->is_null()) *config = json::object();
  // Starts from the credentials already there, so settings other than the ones set below survive.
  // A "credentials" value that is not an object is replaced.
  json credentials = json::object();
  if (config->contains("credentials") && (*config)["credentials"].is_object()) credentials = (*config)["credentials"];
  credentials["apiBaseUrl"] = api_root;
  credentials["botToken"] = bot_token;
  // Without a usable name in the answer, the name saved earlier stays.
  if (account && !text::is_blank(*account)) credentials["accountName"] = text::trim(*account);
  (*config)["credentials"] = credentials;
  auto db = TRY(state.db.lock());
  // The config in hand is the opened one, so it has to be sealed again before it is written.
  // Sorting the keys first gives equal configs the same text.
  const std::string stored =
      TRY(channels::seal_config_json(*db, jsonx::dump(jsonx::sorted(*config)), channel.stored_config));
  TRY(db->execute("UPDATE channels SET config_json = ?2, status = 'connected', updated_at = ?3 WHERE id = ?1",
                  channel.id, stored, util::now_ms()));
  return {};
}

Result<json> parse_answer(const http::Response& response) { return jsonx::parse(response.body); }

}  // namespace

// An empty `limit` stores 0, which brings the default back; a zero or negative limit has the same
// effect, because scan_status_timeout takes positive values only.
void set_scan_status_timeout_for_testing(std::optional<std::chrono::milliseconds> limit) {
  scan_status_override_ms.store(limit ? limit->count() : 0);
}

// Reduces the spellings a server may use to four words, ignoring case, so "SCANED" gives
// "scanned". An unknown or empty word gives "waiting", so a new status value does not end the
// login.
std::string normalize_login_status(std::string_view raw) {
  const std::string lower = text::ascii_lower(raw);
  if (lower == "scan" || lower == "scaned" || lower == "scanned") return "scanned";
  if (lower == "confirm" || lower == "confirmed" || lower == "success" || lower == "authorized") return "confirmed";
  if (lower == "expired" || lower == "timeout") return "expired";
  return "waiting";
}

std::string login_status_text(std::string_view status, bool zh) {
  if (status == "scanned")
    return pick(zh, "Scanned. Confirm authorization in WeChat on your phone.", "已扫码，请在手机微信上确认授权。");
  if (status == "expired") return pick(zh, "The QR code has expired. Generate a new one.", "二维码已过期，请重新生成。");
  return pick(zh, "Waiting for WeChat scan confirmation.", "等待微信扫码确认。");
}

// Tries the paths in the order given, so their order is a preference. A path whose value is
// missing, blank, or neither text nor a whole number is skipped. Numbers come back as decimal
// text: 42 gives "42".
std::optional<std::string> first_text_at_paths(const json& value, std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    const json* current = &value;
    size_t start = 0;
    bool found = true;
    while (found) {
      const size_t dot = path.find('.', start);
      // Cuts out the part up to the next dot. For "data.url" the first round has the dot at 4 and
      // takes "data"; the next starts at 5, finds no dot and takes "url", the last part.
      const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (!current->is_object() || !current->contains(key)) {
        found = false;
        break;
      }
      current = &(*current)[key];
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (!found) continue;
    if (current->is_string() && !text::is_blank(current->get_ref<const std::string&>()))
      return text::trim(current->get_ref<const std::string&>());
    if (auto number = jsonx::as_int64(*current)) return std::to_string(*number);
    // Covers an unsigned number for which as_int64 gives no value, so that a large numeric id is
    // still read in full.
    if (current->is_number_unsigned()) return std::to_string(current->get<uint64_t>());
  }
  return std::nullopt;
}

// Asks the server for a QR code, keeps the login state in the settings for login_status, and
// returns what the page shows. The database is not locked during the request, so a slow server
// does not hold up other work.
Result<json> start_login(const app::Call& call) {
  AppState& state = *call.state;
  LoginChannel channel = TRY(load_login_channel(state, call.args.text("channelId")));
  const json credentials = TRY(credentials_of(channel));
  const std::string root = ilink_api_root(credentials);
  http::Request request = ilink_request("POST", root + "/ilink/bot/get_bot_qrcode?bot_type=3", kQrCodeTimeout);
  request.json_body(json{{"local_token_list", json::array()}});
  http::Response response = TRY(state.http_client->send(request));
  if (!response.is_success())
    return fail(pick(channel.zh, "WeChat Personal QR code API returned HTTP ", "微信个人号二维码接口返回 HTTP ") +
                http::status_text(response.status));
  json answer = TRY(parse_answer(response));
  // This value identifies the login when its status is asked for later. Without it nothing is
  // stored, and the state of an earlier attempt stays as it was.
  auto token = first_text_at_paths(answer, {"qrcode", "qrCode", "data.qrcode", "data.qrCode", "data.url", "url"});
  if (!token)
    return fail(pick(channel.zh, "WeChat Personal QR code response is missing qrcode.", "微信个人号二维码响应缺少 qrcode"));
  auto content = first_text_at_paths(answer, {"qrcode_img_content", "qrcodeImgContent", "qrcode_url", "qrcodeUrl",
                                              "data.qrcode_img_content", "data.qrcodeImgContent", "data.qrcode_url",
                                              "data.qrcodeUrl"});
  // What the user scans may differ from the token. When the answer names no separate content, the
  // token itself is shown.
  const std::string shown = content.value_or(*token);
  // The root is stored with the code so that the status is asked of the server that issued it,
  // even if the channel's address is edited in between.
  sorted_json login = {{"apiBaseUrl", root}, {"qrcode", *token}, {"qrcodeContent", shown}, {"startedAt", util::now_ms()}};
  {
    auto db = TRY(state.db.lock());
    TRY(settings::upsert_app_setting(*db, settings_key(channel.id), jsonx::dump(login)));
  }
  json result = json::object();
  result["qrcode"] = shown;
  result["message"] = pick(channel.zh, "Scan the QR code with WeChat and confirm authorization on your phone.",
                           "请使用微信扫描二维码，并在手机上确认授权。");
  result["startedAt"] = util::now_ms();
  return result;
}

// Answers from saved credentials if there is a token; otherwise it makes one status request for
// the stored code. The call that receives the token also saves it and restarts the worker, so the
// page has to keep asking until then.
Result<json> login_status(const app::Call& call) {
  AppState& state = *call.state;
  LoginChannel channel = TRY(load_login_channel(state, call.args.text("channelId")));
  std::optional<std::string> stored_state;
  {
    // Locked in a block of its own, so the lock is gone before the status request, which may wait
    // for as long as the scan timeout.
    auto db = TRY(state.db.lock());
    stored_state = TRY(db->query_optional("SELECT value FROM app_settings WHERE key = ?1",
                                          [](const sqlite::Statement& r) { return r.column_text(0); },
                                          settings_key(channel.id)));
  }
  const json credentials = TRY(credentials_of(channel));
  // A saved token settles the answer without a request, and before the stored login state is
  // looked at, so a missing or damaged state does no harm here.
  if (!channels::optional_item(credentials, "botToken").empty()) {
    std::string account = channels::optional_item(credentials, "accountName");
    return status_answer("confirmed", pick(channel.zh, "WeChat Personal login credentials are saved.", "微信个人号已保存登录凭证。"),
                         account.empty() ? std::nullopt : std::optional(account));
  }
  if (!stored_state) return fail(pick(channel.zh, "Generate a WeChat login QR code first.", "请先生成微信登录二维码。"));
  auto login = jsonx::parse(*stored_state);
  if (!login.ok()) return fail(pick(channel.zh, "WeChat login state is invalid.", "微信登录状态无效"));
  auto qrcode = jsonx::get_string(*login, "qrcode");
  if (!qrcode) return fail(pick(channel.zh, "WeChat login state is missing the QR code.", "微信登录状态缺少二维码。"));
  std::string root = text::trim(jsonx::get_string(*login, "apiBaseUrl").value_or(""));
  // A stored state without an address falls back to the one in the channel's credentials.
  if (root.empty()) root = ilink_api_root(credentials);

  http::Request request =
      ilink_request("GET", root + "/ilink/bot/get_qrcode_status?qrcode=" + percent_encode(*qrcode), scan_status_timeout());
  http::TransferInfo info;
  auto response = state.http_client->send(request, &info);
  // A timeout here just means that nothing happened within the limit, so it is reported as
  // "waiting" and the page can ask again. Other transport failures are returned as errors.
  if (!response.ok() && info.failure == http::FailureKind::Timeout)
    return status_answer("waiting", login_status_text("waiting", channel.zh), std::nullopt);
  if (!response.ok()) return response.take_error();
  if (!response->is_success())
    return fail(pick(channel.zh, "WeChat Personal scan status API returned HTTP ", "微信个人号扫码状态接口返回 HTTP ") +
                http::status_text(response->status));
  json answer = TRY(parse_answer(*response));
  const std::string raw = first_text_at_paths(answer, {"status", "state", "data.status", "data.state"}).value_or("");
  auto bot_token = first_text_at_paths(answer, {"bot_token", "botToken", "data.bot_token", "data.botToken"});
  // The token decides whether the login is complete, not the status word: without one, nothing is
  // saved and the status is merely passed on in its normalized form.
  if (!bot_token)
    return status_answer(normalize_login_status(raw), login_status_text(normalize_login_status(raw), channel.zh),
                         std::nullopt);
  // The bot's id is preferred to a display name, which serves when the id is missing or blank.
  auto account = first_text_at_paths(answer, {"ilink_bot_id", "ilinkBotId", "data.ilink_bot_id", "data.ilinkBotId",
                                              "account_name", "accountName", "data.account_name", "data.accountName",
                                              "data.nickname"});
  // Saved before the restart, so that the worker can find the new token when it starts. If saving
  // fails, TRY returns the error and the worker is not restarted.
  TRY(save_login(state, channel, root, *bot_token, account));
  restart(call.app);
  return status_answer("confirmed",
                       pick(channel.zh, "WeChat scan authorization succeeded and login credentials were saved.",
                            "微信扫码授权成功，登录凭证已保存。"),
                       account);
}

// The second command relies on the state the first one stores, unless the channel already has a
// token.
void register_login_commands(app::CommandTable& table) {
  table.set_handler("start_wechat_personal_login", start_login);
  table.set_handler("get_wechat_personal_login_status", login_status);
}

}  // namespace wechat_personal_worker
