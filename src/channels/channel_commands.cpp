// The six synchronous channel commands.
#include "channels/channel_commands.h"

#include "app/app_state.h"
#include "channels/channel_config.h"
#include "channels/channel_record.h"
#include "channels/channel_server.h"
#include "channels/credential_secrets.h"
#include "channels/feishu_long_connection.h"
#include "channels/salesmartly_message.h"
#include "channels/wechat_personal_worker.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/channel_label.h"

namespace channels::commands {

namespace {

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// The channel as the page sees it: the label of the UI language and the
/// secret credentials masked.
json page_channel_json(Channel channel, bool is_zh) {
  channel = localize_channel_name(std::move(channel), is_zh);
  channel.config_json = page_config_json(channel.config_json);
  return write_channel_json(channel);
}

void restart_worker_of(const app::AppHandle& app, const std::string& channel_type) {
  if (channel_type == "feishu") feishu_long_connection::restart(app);
  if (channel_type == "wechat_personal") wechat_personal_worker::restart(app);
}

Result<std::optional<std::string>> optional_text_field(const json& value, std::string_view key) {
  return jsonx::optional_string(value, key);
}

struct ExistingRow {
  std::string id;
  std::string config_json;
};

}  // namespace

Result<ChannelInput> read_channel_input(const json& value) {
  TRY(jsonx::require_object(value, "ChannelInput"));
  ChannelInput in;
  in.channelType = TRY(jsonx::require_string(value, "channelType"));
  in.name = TRY(jsonx::require_string(value, "name"));
  in.enabled = TRY(jsonx::require_bool(value, "enabled"));
  in.defaultAgentId = TRY(optional_text_field(value, "defaultAgentId"));
  if (auto it = value.find("syncExistingSessions"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return jsonx::invalid_field_type("syncExistingSessions", *it, "a boolean");
    in.syncExistingSessions = it->get<bool>();
  }
  in.configJson = TRY(jsonx::require_string(value, "configJson"));
  return in;
}

Result<json> list_channels(AppState& state) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  auto stmt = TRY(db->prepare(
      "SELECT " + std::string(kChannelColumns) +
      " FROM channels ORDER BY CASE channel_type WHEN 'feishu' THEN 0 WHEN 'salesmartly' THEN 1 WHEN "
      "'wechat_personal' THEN 2 WHEN 'wechat_work' THEN 3 WHEN 'qq' THEN 4 ELSE 4 END, updated_at DESC"));
  std::vector<Channel> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(map_channel_row(stmt)));
  json out = json::array();
  for (auto& channel : rows) {
    // A value that no longer opens is shown empty rather than failing the
    // whole list (or masking its ciphertext): it has to be entered again.
    channel.config_json = open_config_json_or_blank(*db, channel.config_json);
    out.push_back(page_channel_json(std::move(channel), is_zh));
  }
  return out;
}

Result<json> save_channel(const app::AppHandle& app, AppState& state, const ChannelInput& input) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  std::string type = text::trim(input.channelType);
  if (!is_channel_type(type)) return fail(catalogue(is_zh, "channels.unsupportedType"));
  auto normalized = TRY(normalize_config_json(input.configJson, is_zh));
  auto existing = TRY(db->query_optional(
      "SELECT id, config_json FROM channels WHERE channel_type = ?1",
      [](const sqlite::Statement& s) { return ExistingRow{s.column_text(0), s.column_text(1)}; }, type));
  auto stored = TRY(seal_config_json(*db, normalized, existing ? existing->config_json : "{}"));
  auto opened = TRY(open_config_json(*db, stored));
  TRY(validate_credentials(type, input.enabled, TRY(jsonx::parse(opened)), is_zh));

  std::optional<std::string> agent;
  if (input.defaultAgentId && !text::trim(*input.defaultAgentId).empty()) agent = text::trim(*input.defaultAgentId);
  if (agent) {
    auto exists = TRY(db->query_int("SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)", *agent));
    if (exists != 1) return fail(catalogue(is_zh, "channels.invalidDefaultAgent"));
  }
  int64_t now = util::now_ms();
  std::string name = history::channel_type_label(type, false).value_or(type);
  std::string id = existing ? existing->id : ids::new_prefixed_id("channel");
  TRY(db->execute(
      "INSERT INTO channels (id, channel_type, name, enabled, status, default_agent_id, config_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(channel_type) DO UPDATE SET name = "
      "excluded.name, enabled = excluded.enabled, status = excluded.status, default_agent_id = "
      "excluded.default_agent_id, config_json = excluded.config_json, updated_at = excluded.updated_at",
      id, type, name, input.enabled, input.enabled ? "ready" : "disabled", agent, stored, now, now));
  if (input.syncExistingSessions && agent) {
    TRY(db->execute(
        "UPDATE sessions SET agent_id = ?2, updated_at = ?3 WHERE id IN ( SELECT session_id FROM channel_bindings "
        "WHERE channel_id = ?1 )",
        id, *agent, now));
    TRY(db->execute("UPDATE channel_bindings SET agent_id = ?2, updated_at = ?3 WHERE channel_id = ?1", id, *agent,
                    now));
  }
  auto channel = TRY(load_channel_by_type(*db, type));
  db.release();
  restart_worker_of(app, channel.channel_type);
  return page_channel_json(std::move(channel), is_zh);
}

Result<json> toggle_channel(const app::AppHandle& app, AppState& state, const std::string& raw_id, bool enabled) {
  std::string id = text::trim(raw_id);
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  if (enabled) {
    auto channel = TRY(load_channel_by_id(*db, id));
    auto trimmed = text::trim(channel.config_json);
    auto config = jsonx::parse(trimmed.empty() ? "{}" : trimmed);
    if (!config.ok()) return fail(catalogue(is_zh, "channels.invalidConfigJson"));
    TRY(validate_credentials(channel.channel_type, true, config.value(), is_zh));
  }
  int64_t now = util::now_ms();
  auto changed = TRY(db->execute("UPDATE channels SET enabled = ?2, status = ?3, updated_at = ?4 WHERE id = ?1", id,
                                 enabled, enabled ? "ready" : "disabled", now));
  if (changed == 0) return fail(catalogue(is_zh, "channels.updateMissing"));
  auto channel = TRY(load_channel_by_id(*db, id));
  db.release();
  restart_worker_of(app, channel.channel_type);
  return page_channel_json(std::move(channel), is_zh);
}

Result<json> delete_channel(const app::AppHandle& app, AppState& state, const std::string& raw_id) {
  std::string id = text::trim(raw_id);
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  auto type = TRY(db->query_row("SELECT channel_type FROM channels WHERE id = ?1",
                                [](const sqlite::Statement& s) { return s.column_text(0); }, id));
  auto deleted = TRY(db->execute("DELETE FROM channels WHERE id = ?1", id));
  if (deleted == 0) return fail(catalogue(is_zh, "channels.deleteMissing"));
  db.release();
  restart_worker_of(app, type);
  return json(nullptr);
}

Result<json> list_channel_messages(AppState& state, const std::string& raw_id) {
  std::string id = text::trim(raw_id);
  auto db = TRY(state.db.lock());
  TRY(db->query_row("SELECT id FROM channels WHERE id = ?1", [](const sqlite::Statement& s) { return s.column_text(0); },
                    id));
  auto stmt = TRY(db->prepare(
      "SELECT id, channel_id, session_id, external_message_id, direction, sender_id, sender_name, content, status, "
      "error, created_at FROM channel_messages WHERE channel_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2"));
  TRY(stmt.bind_all(id, kMessageListLimit));
  json out = json::array();
  while (TRY(stmt.step())) out.push_back(write_channel_message_json(TRY(map_channel_message_row(stmt))));
  return out;
}

json get_channel_webhook_info() {
  std::string base = "http://" + channel_server::listen_address();
  return json{{"baseUrl", base},
              {"feishuUrl", base + "/channels/feishu"},
              {"wechatWorkUrl", base + "/channels/wechat-work"},
              {"salesmartlyUrl", base + "/channels/salesmartly"},
              {"wechatPersonalUrl", base + "/channels/wechat-personal"}};
}

Result<json> salesmartly_receiver_url(AppState& state) {
  auto db = TRY(state.db.lock());
  auto channel = load_channel_by_type(*db, "salesmartly");
  if (!channel.ok()) {
    if (channel.error() == sqlite::kNoRows) return json(nullptr);
    return channel.take_error();
  }
  const json credentials = TRY(parse_channel_credentials(channel->config_json, i18n::ui_language_is_zh(*db)));
  auto secret = salesmartly::webhook_secret(credentials);
  if (!secret) return json(nullptr);
  return json(get_channel_webhook_info()["salesmartlyUrl"].get<std::string>() + "/" + *secret);
}

}  // namespace channels::commands
