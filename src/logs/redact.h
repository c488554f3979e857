// Masking of log messages: values of secret-valued keys, values of keys that
// carry conversation content, bearer tokens and the user information of
// addresses never reach a log.
#pragma once

#include <string>
#include <string_view>

namespace logs {

inline constexpr std::string_view kRedactedSecret = "[REDACTED]";
inline constexpr std::string_view kRedactedContent = "[REDACTED_CONTENT]";

/// One redaction pass for one key: the key in double quotes, then in single
/// quotes, then bare, each compared ASCII case-insensitively. An occurrence
/// counts as a key only when optional white space and "=" or ":" follow it;
/// its value (quoted, "Bearer <token>", or a bare run up to a delimiter) is
/// replaced by `replacement`. Never fails.
std::string redact_key(std::string_view text, std::string_view key, std::string_view replacement);

/// Replaces the user information of every address ("scheme://user:pass@host")
/// with "[REDACTED]", keeping the "@" and the host. Never fails.
std::string redact_url_user_info(std::string_view text);

/// Replaces every "bearer <token>" (any letter case) with "Bearer [REDACTED]".
std::string redact_bearer_tokens(std::string_view text);

/// The whole masking pipeline: user information in addresses, the 19 secret
/// keys, the 8 content keys, then bearer tokens. Never fails.
std::string redact(std::string_view message);

}  // namespace logs
