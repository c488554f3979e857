// The user's choice of interface language and the language the interface
// resolved for itself: the two settings the UI-language flag reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace settings {

/// "zh-CN" and "en" (after trimming) stay; anything else is "system".
std::string normalize_ui_language(std::string_view language);

/// The stored choice, normalised; nullopt when none is stored. Fails with
/// the database's error text for any failure but a missing row.
Result<std::optional<std::string>> load_ui_language(const sqlite::Connection& connection);

/// Stores the normalised language in "ui.language" and the resolved one in
/// "ui.language.resolved": a given resolved language is "zh-CN" (after
/// trimming) or else "en"; without one, "zh-CN" and "en" resolve to
/// themselves and "system" to the empty text, which leaves the decision to
/// the environment. Returns the stored language; a failing write ends it
/// with its error text (an earlier write stays).
Result<std::string> store_ui_language(const sqlite::Connection& connection, std::string_view language,
                                      const std::optional<std::string>& resolved);

}  // namespace settings
