// Display names of Feishu senders: the names in the event, then a per-channel
// contact cache (fresh for 30 days), then the contact interface, then a
// fallback made of a fixed text and part of the id. Never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/feishu_envelope.h"
#include "platform/json.h"

struct AppState;

namespace channels::feishu {

/// How long a cached name stays usable.
inline constexpr int64_t kContactFreshMs = 2592000000;
/// The whole contact-interface lookup (token and user) runs inside the
/// webhook request, which every other channel callback waits behind, so it
/// gets a short total limit; a lookup that runs out uses the fallback name.
inline constexpr std::chrono::milliseconds kContactLookupTimeout{5000};

/// Replaces kContactLookupTimeout (nullopt restores it); tests only.
void set_contact_lookup_timeout_for_testing(std::optional<std::chrono::milliseconds> limit);

/// Ids that must never be shown or cached as names ("ou_", "on_", "om_",
/// "un_" longer than 2 bytes; "user_" longer than 4).
bool looks_like_feishu_id(std::string_view text);

/// "Feishu user" (or "飞书用户"), followed by a blank and the first 8
/// characters after the first "_" of an id-like sender id.
std::string fallback_sender_name(std::string_view sender_id, bool zh);

/// The first usable name of a contact-interface user object.
std::optional<std::string> pick_user_name(const json& user);
/// The first non-blank avatar address of a user object, or "".
std::string pick_avatar_url(const json& user);

/// Writes one cache row unless the name is blank or id-like; a failed write
/// is a WARN line, never an error.
void upsert_contact(AppState& state, std::string_view channel_id, std::string_view external_user_id,
                    std::string_view display_name, std::string_view avatar_url);

/// The display name of a sender, through the four stages above. The
/// database lock is never held across a network request.
std::string resolve_sender_name(AppState& state, std::string_view channel_id, const json& credentials,
                                const std::optional<Sender>& sender, const SenderIdentity& identity, bool zh);

}  // namespace channels::feishu
