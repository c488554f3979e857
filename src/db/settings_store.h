// The key/value settings table `app_settings`: its one reader and its one
// upsert. Every value is text; each owner of a key reads its own form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace settings {

/// The stored value of `key`, unchanged (no trimming). Needs an open
/// connection with `app_settings`. A missing row gives nullopt, and so does any
/// failure of the query: a caller cannot tell the two apart, by design, so that
/// an unreadable setting behaves like an unset one.
std::optional<std::string> get_app_setting(const sqlite::Connection& connection, std::string_view key);

/// As get_app_setting, with `fallback` for a missing row or a failed read.
std::string get_app_setting_or(const sqlite::Connection& connection, std::string_view key,
                               std::string_view fallback);

/// Inserts or replaces the value of `key`. Fails with SQLite's error text.
Status upsert_app_setting(const sqlite::Connection& connection, std::string_view key, std::string_view value);

}  // namespace settings
