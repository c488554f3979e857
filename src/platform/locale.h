// The language the process environment asks for, as far as the program cares:
// Chinese or not. The settings-aware choice lives in i18n; this is the part
// below the database, which first-run seeding needs before any setting exists.
#pragma once

namespace locale {

/// The environment rule alone: the first non-empty of LC_ALL, LC_MESSAGES and
/// LANG names Chinese when, lower-cased, it is "zh" or begins with "zh-cn",
/// "zh-hans" or "zh_". Nothing found means English. Never fails.
bool system_is_zh();

}  // namespace locale
