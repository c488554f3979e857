// The UI-language flag: true selects the Chinese texts, false the English
// ones. Decided afresh at every use from the settings and the environment.
#pragma once

namespace sqlite {
class Connection;
}

namespace i18n {

/// The flag from the settings "ui.language" and "ui.language.resolved" of
/// `connection`, falling back to the environment (`locale::system_is_zh`). Reads through the caller's
/// connection (which the caller must use exclusively during the call); a
/// failed read counts as an unset setting. Never fails.
bool ui_language_is_zh(const sqlite::Connection& connection);

}  // namespace i18n
