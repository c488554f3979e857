// Feishu sender-name resolution and the contact cache.
#include "channels/feishu_contacts.h"

#include <algorithm>
#include <atomic>

#include "app/app_state.h"
#include "channels/feishu_api.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace channels::feishu {
namespace {

std::optional<std::string> usable(const std::optional<std::string>& candidate) {
  if (!candidate) return std::nullopt;
  std::string name = text::trim(*candidate);
  if (name.empty() || looks_like_feishu_id(name)) return std::nullopt;
  return name;
}

int64_t now_or_zero() { return std::max<int64_t>(util::now_ms(), 0); }

std::atomic<int64_t> lookup_timeout_ms{kContactLookupTimeout.count()};

std::optional<std::string> cached_contact_name(AppState& state, std::string_view channel_id,
                                               std::string_view user_id) {
  auto db = state.db.lock();
  if (!db.ok()) return std::nullopt;
  auto row = (*db)->query_optional(
      "SELECT display_name FROM channel_contacts WHERE channel_id = ?1 AND external_user_id = ?2 AND "
      "display_name <> '' AND updated_at >= ?3",
      [](const sqlite::Statement& r) { return r.column_text(0); }, channel_id, user_id,
      now_or_zero() - kContactFreshMs);
  if (!row.ok() || !*row) return std::nullopt;
  return usable(**row);
}

}  // namespace

void set_contact_lookup_timeout_for_testing(std::optional<std::chrono::milliseconds> limit) {
  lookup_timeout_ms = (limit ? *limit : kContactLookupTimeout).count();
}

bool looks_like_feishu_id(std::string_view text) {
  for (std::string_view prefix : {"ou_", "on_", "om_", "un_"})
    if (text.size() > 2 && text.substr(0, 3) == prefix) return true;
  return text.size() > 4 && text.substr(0, 5) == "user_";
}

std::string fallback_sender_name(std::string_view sender_id, bool zh) {
  const std::string base = zh ? "飞书用户" : "Feishu user";
  if (sender_id == "feishu_user" || !looks_like_feishu_id(sender_id)) return base;
  const size_t underscore = sender_id.find('_');
  return base + " " + text::take_chars(sender_id.substr(underscore + 1), 8);
}

std::optional<std::string> pick_user_name(const json& user) {
  if (!user.is_object()) return std::nullopt;
  for (const char* key : {"display_name", "nickname", "name", "en_name", "employee_name"})
    if (auto name = usable(jsonx::get_string(user, key))) return name;
  return std::nullopt;
}

std::string pick_avatar_url(const json& user) {
  if (!user.is_object() || !user.contains("avatar") || !user["avatar"].is_object()) return {};
  const json& avatar = user["avatar"];
  for (const char* key : {"avatar_72", "avatar_240", "avatar_640", "avatar_origin"}) {
    std::string url = text::trim(jsonx::get_string(avatar, key).value_or(""));
    if (!url.empty()) return url;
  }
  return {};
}

void upsert_contact(AppState& state, std::string_view channel_id, std::string_view external_user_id,
                    std::string_view display_name, std::string_view avatar_url) {
  auto name = usable(std::string(display_name));
  if (!name) return;
  auto db = state.db.lock();
  if (!db.ok()) return;
  auto written = (*db)->execute(
      "INSERT INTO channel_contacts (channel_id, external_user_id, display_name, avatar_url, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(channel_id, external_user_id) DO UPDATE SET "
      "display_name = excluded.display_name, avatar_url = excluded.avatar_url, updated_at = excluded.updated_at",
      channel_id, external_user_id, *name, avatar_url, now_or_zero());
  if (!written.ok()) logs::warn("channels", "feishu contact cache update failed: " + written.error());
}

std::string resolve_sender_name(AppState& state, std::string_view channel_id, const json& credentials,
                                const std::optional<Sender>& sender, const SenderIdentity& identity, bool zh) {
  if (sender) {
    for (const auto* candidate : {&sender->display_name, &sender->nickname, &sender->name, &sender->en_name}) {
      if (auto name = usable(*candidate)) {
        upsert_contact(state, channel_id, identity.id, *name, "");
        return *name;
      }
    }
  }
  if (auto cached = cached_contact_name(state, channel_id, identity.id)) return *cached;
  if (identity.id == "feishu_user" || identity.id_type == "union_id") return fallback_sender_name(identity.id, zh);
  auto user = fetch_user_info(*state.http_client, credentials, identity.id, identity.id_type, zh,
                              std::chrono::milliseconds(lookup_timeout_ms.load()));
  if (!user.ok()) {
    logs::warn("channels", "feishu sender name lookup failed: " + user.error());
    return fallback_sender_name(identity.id, zh);
  }
  auto name = pick_user_name(*user);
  if (!name) return fallback_sender_name(identity.id, zh);
  upsert_contact(state, channel_id, identity.id, *name, pick_avatar_url(*user));
  return *name;
}

}  // namespace channels::feishu
