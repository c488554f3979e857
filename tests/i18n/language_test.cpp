/*
 * Tests two ways of deciding whether the language is Chinese: one reads an app_settings table and
 * falls back to the environment, the other reads the environment alone. The cases put the three
 * locale variables in place through set_locale, build an in-memory database where one is needed,
 * and compare the answer with an expected flag. The overrides are process-wide test state, so they
 * must be set before the call under test, and the fixture clears them afterwards.
 */
#include "i18n/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/locale.h"
#include "platform/sqlite.h"

namespace {

using Opt = std::optional<std::string>;
const Opt unset = std::nullopt;

struct Locale {
  Opt lc_all, lc_messages, lang;
};

// All three variables are overwritten on every call, absent ones included, so a value from the
// previous case in a loop cannot carry over.
void set_locale(const Locale& locale) {
  env::set_for_testing("LC_ALL", locale.lc_all);
  env::set_for_testing("LC_MESSAGES", locale.lc_messages);
  env::set_for_testing("LANG", locale.lang);
}

class LanguageTest : public testing::Test {
 protected:
  void TearDown() override { env::clear_testing_overrides(); }
};

// A nullopt leaves the row out, while a blank string is stored as a row, and the cases depend on
// that difference. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
sqlite::Connection settings_db(const Opt& choice, const Opt& resolved) {
  auto db = sqlite::Connection::open(":memory:").take_value();
  EXPECT_TRUE(db.exec_batch("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)").ok());
  if (choice) {
    EXPECT_TRUE(db.execute("INSERT INTO app_settings VALUES ('ui.language', ?1)", *choice).ok());
  }
  if (resolved) {
    EXPECT_TRUE(db.execute("INSERT INTO app_settings VALUES ('ui.language.resolved', ?1)", *resolved).ok());
  }
  return db;
}

struct SettingsCase {
  const char* name;
  Opt choice;
  Opt resolved;
  Locale locale;
  bool is_zh;
};

// LC_ALL and LC_MESSAGES stay absent in both, so LANG decides.
const Locale kZhEnv{unset, unset, "zh_CN.UTF-8"};
const Locale kEnEnv{unset, unset, "en_US.UTF-8"};

// Wherever a stored value decides, the locale points the other way, so a wrong fallback to the
// environment fails the case. Matching is case-sensitive after trimming: " zh-CN " is Chinese,
// "zh-cn" is not, and "System" counts as a plain non-Chinese choice instead of deferring.
const SettingsCase kSettingsCases[] = {
    {"zh-CN with spaces decides alone", " zh-CN ", "en", kEnEnv, true},
    {"en beats resolved zh-CN and a Chinese locale", "en", "zh-CN", kZhEnv, false},
    {"lower-case zh-cn is not Chinese", "zh-cn", unset, kZhEnv, false},
    {"bare zh is not Chinese", "zh", unset, kZhEnv, false},
    {"System with a capital S is English", "System", "zh-CN", kZhEnv, false},
    {"system defers to resolved zh-CN", "system", "zh-CN", kEnEnv, true},
    {"system defers to a trimmed resolved zh-CN", "system", "\tzh-CN ", kEnEnv, true},
    {"resolved system is English, environment unread", "system", "system", kZhEnv, false},
    {"system, resolved missing: environment decides", "system", unset, kZhEnv, true},
    {"system, resolved blank: environment decides", "system", "   ", kZhEnv, true},
    {"empty choice defers like system", "", "zh-CN", kEnEnv, true},
    {"blank choice defers like system", "  ", unset, kZhEnv, true},
    {"nothing stored: Chinese environment", unset, unset, kZhEnv, true},
    {"nothing stored: English environment", unset, unset, kEnEnv, false},
};

TEST_F(LanguageTest, SettingsThenResolvedThenEnvironment) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.name);
    set_locale(c.locale);
    auto db = settings_db(c.choice, c.resolved);
    EXPECT_EQ(i18n::ui_language_is_zh(db), c.is_zh);
  }
}

// The lookup fails here, and the answer must follow the environment. Both locales are tried so
// that a constant answer cannot pass.
TEST_F(LanguageTest, UnreadableSettingsCountAsUnset) {
  auto db = sqlite::Connection::open(":memory:").take_value();  // no app_settings table
  set_locale(kZhEnv);
  EXPECT_TRUE(i18n::ui_language_is_zh(db));
  set_locale(kEnEnv);
  EXPECT_FALSE(i18n::ui_language_is_zh(db));
}

// Both calls use the same connection, so an answer cached by the first would fail the second. The
// English locale ensures that the first true comes from the row.
TEST_F(LanguageTest, SettingChangesAreSeenAtTheNextCall) {
  set_locale(kEnEnv);
  auto db = settings_db("zh-CN", unset);
  EXPECT_TRUE(i18n::ui_language_is_zh(db));
  ASSERT_TRUE(db.execute("UPDATE app_settings SET value = 'en' WHERE key = 'ui.language'").ok());
  EXPECT_FALSE(i18n::ui_language_is_zh(db));
}

struct LocaleCase {
  const char* name;
  Locale locale;
  bool is_zh;
};

// The variables are read in the order LC_ALL, LC_MESSAGES, LANG, skipping blank or invalid UTF-8
// values. "zh_TW.UTF-8" counts as Chinese but "zh-TW" does not: the underscore and hyphen forms
// follow different rules. Unlike the stored setting, case is ignored for "ZH-CN".
const LocaleCase kLocaleCases[] = {
    {"zh_CN.UTF-8", {unset, unset, "zh_CN.UTF-8"}, true},
    {"zh_TW.UTF-8", {unset, unset, "zh_TW.UTF-8"}, true},
    {"zh_HK", {unset, unset, "zh_HK"}, true},
    {"ZH-CN", {unset, unset, "ZH-CN"}, true},
    {"zh-Hans-CN", {unset, unset, "zh-Hans-CN"}, true},
    {"zh", {unset, unset, "zh"}, true},
    {"zh with spaces", {unset, unset, "  zh  "}, true},
    {"zh-TW", {unset, unset, "zh-TW"}, false},
    {"zh-Hant", {unset, unset, "zh-Hant"}, false},
    {"zh.UTF-8", {unset, unset, "zh.UTF-8"}, false},
    {"zhx", {unset, unset, "zhx"}, false},
    {"C", {unset, unset, "C"}, false},
    {"POSIX", {unset, unset, "POSIX"}, false},
    {"en_US.UTF-8", {unset, unset, "en_US.UTF-8"}, false},
    {"nothing set", {unset, unset, unset}, false},
    {"blank LC_ALL is skipped", {"  ", unset, "zh_CN.UTF-8"}, true},
    {"empty LC_ALL is skipped", {"", unset, "zh_CN.UTF-8"}, true},
    {"first non-empty wins: LC_ALL=C", {"C", unset, "zh_CN.UTF-8"}, false},
    {"LC_MESSAGES before LANG", {unset, "zh_CN.UTF-8", "en_US.UTF-8"}, true},
    {"invalid UTF-8 is skipped", {"zh_CN\xff", unset, "en_US.UTF-8"}, false},
    {"invalid UTF-8 then Chinese", {"\xff", unset, "zh_CN.UTF-8"}, true},
};

TEST_F(LanguageTest, EnvironmentRule) {
  for (const LocaleCase& c : kLocaleCases) {
    SCOPED_TRACE(c.name);
    set_locale(c.locale);
    EXPECT_EQ(locale::system_is_zh(), c.is_zh);
  }
}

}  // namespace
