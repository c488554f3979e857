// The automatic title: a session still carrying the default title is named
// after the first message sent in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace sessions {

/// Characters of the message that make an automatic title.
inline constexpr size_t kAutoTitleChars = 18;

/// The title a session gets when a message is sent in it: the message's first
/// kAutoTitleChars characters (with "..." when longer) while the current title
/// is exactly a default title ("新会话" or "New Session"), otherwise unchanged.
std::string auto_title(std::string_view current_title, std::string_view message);

/// Applies the automatic title and moves the session's updated_at to `now_ms`
/// (every message moves the session to the top of the list). Runs on the
/// caller's connection and inside its transaction when it has one; fails with
/// the database's text ("Query returned no rows" for an unknown session).
Status apply_auto_title(const sqlite::Connection& connection, const std::string& session_id,
                        std::string_view message, int64_t now_ms);

}  // namespace sessions
