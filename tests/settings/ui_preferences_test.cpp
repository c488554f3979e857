// Run view mode, layout flags and the interface language commands.
#include "settings/ui_preferences.h"

#include <gtest/gtest.h>

#include "i18n/language.h"
#include "models/model_state_fixture.h"

namespace {

using models_test::StateTest;

// Runs the view mode, layout flag and language commands against the fixture's database and
// compares their answers with the rows in app_settings. Saving and reading are checked apart: some
// tests save through a command and look at the stored text, others store a text directly and look
// at what the command makes of it. The language tests also cover the decision that falls to the
// environment when no resolved language is given.
class UiSettings : public StateTest {
 protected:
  // Removes the rows so that the keys are absent, which the readers tell apart from a stored empty
  // text. Deleting a key that has no row succeeds too, so callers need not know what is stored.
  void forget(const std::vector<std::string>& keys) {
    with_db([&](sqlite::Connection& db) {
      for (const auto& key : keys) ASSERT_TRUE(db.execute("DELETE FROM app_settings WHERE key = ?1", key).ok());
    });
  }
  bool language_is_zh() {
    return with_db([](sqlite::Connection& db) { return i18n::ui_language_is_zh(db); });
  }
};

TEST_F(UiSettings, RunViewModeIsNormalUnlessExactlyExpert) {
  forget({"run_view_mode"});
  EXPECT_EQ(invoke("get_run_view_mode").value(), "normal");
  struct Case {
    const char* sent;
    const char* stored;
  };
  // Only surrounding blanks are forgiven: "  expert " is stored as "expert", while another case or
  // another word is stored as "normal" and not refused.
  for (const Case& c : {Case{"  expert ", "expert"}, Case{"", "normal"}, Case{"EXPERT", "normal"},
                        Case{"advanced", "normal"}}) {
    auto saved = invoke("save_run_view_mode", {{"mode", c.sent}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, c.stored) << c.sent;
    EXPECT_EQ(setting("run_view_mode"), c.stored);
  }
  // Stored directly, past the clean-up that a save does, to show that the read trims and compares
  // case by itself.
  set_setting("run_view_mode", "\texpert\n");
  EXPECT_EQ(invoke("get_run_view_mode").value(), "expert");
  set_setting("run_view_mode", "Expert");
  EXPECT_EQ(invoke("get_run_view_mode").value(), "normal");
}

TEST_F(UiSettings, StoredFlagsReadStrictlyAndUnsetMeansTrue) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<bool> read;
  };
  // Blanks around a value are dropped, then only "true", "1", "false" and "0" count. "TRUE", "2"
  // and an empty text read as unset, the same as an absent row, and the preferences command turns
  // unset into true.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {" true ", true}, {"1", true},        {"false", false},
      {"0", false},                 {"TRUE", std::nullopt}, {"2", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears the value of the previous round; the first case depends on there being no row at all.
    forget({"ui.rail.collapsed"});
    if (c.stored) set_setting("ui.rail.collapsed", *c.stored);
    auto read = with_db([](sqlite::Connection& db) { return settings::read_ui_flag(db, "ui.rail.collapsed"); });
    EXPECT_EQ(read, c.read) << c.stored.value_or("<absent>");
    EXPECT_EQ(invoke("get_ui_preferences").value()["railCollapsed"], c.read.value_or(true));
  }
}

TEST_F(UiSettings, PreferencesSaveAsDigitsAndReadBack) {
  forget({"ui.rail.collapsed", "ui.nav.advancedExpanded", "ui.runProgress.collapsed"});
  EXPECT_EQ(invoke("get_ui_preferences").value().dump(),
            R"({"railCollapsed":true,"advancedNavExpanded":true,"runProgressCollapsed":true})");

  // An unset flag reads as true, so only false can show that the saved values are the ones read
  // back.
  json all_false = {{"railCollapsed", false}, {"advancedNavExpanded", false}, {"runProgressCollapsed", false}};
  auto saved = invoke("save_ui_preferences", {{"preferences", all_false}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, all_false);
  for (const char* key : {"ui.rail.collapsed", "ui.nav.advancedExpanded", "ui.runProgress.collapsed"}) {
    EXPECT_EQ(setting(key), "0") << key;
  }
  EXPECT_EQ(invoke("get_ui_preferences").value(), all_false);
}

TEST_F(UiSettings, MalformedPreferencesWriteNothing) {
  forget({"ui.rail.collapsed", "ui.nav.advancedExpanded", "ui.runProgress.collapsed"});
  // Both variants carry at least one valid flag, so a save that wrote flag by flag before checking
  // them all would leave a row behind. The text "true" is refused here, although the same text
  // stored in the table reads as true.
  json missing = {{"railCollapsed", false}, {"advancedNavExpanded", false}};
  json text_flag = {{"railCollapsed", "true"}, {"advancedNavExpanded", false}, {"runProgressCollapsed", false}};
  for (const json& preferences : {missing, text_flag}) {
    EXPECT_FALSE(invoke("save_ui_preferences", {{"preferences", preferences}}).ok()) << preferences.dump();
  }
  EXPECT_FALSE(setting("ui.rail.collapsed").has_value());
  EXPECT_FALSE(setting("ui.nav.advancedExpanded").has_value());
}

TEST_F(UiSettings, PreferencesMayComeAsAnArrayOfTheThreeFlagsInOrder) {
  struct Case {
    const char* what;
    json preferences;
    const char* error;  // nullptr: saved
  };
  // The position decides the flag: rail, advanced navigation, run progress. The middle value true
  // therefore ends up in advancedNavExpanded, and a text in that place is reported under that
  // name. Too few and too many elements give different errors.
  const Case cases[] = {
      {"three flags", json::array({false, true, false}), nullptr},
      {"two flags", json::array({false, true}), "invalid length 2, expected struct UiPreferences with 3 elements"},
      {"four flags", json::array({false, true, false, true}), "invalid length 4, expected fewer elements in array"},
      {"a text in place of a flag", json::array({false, "true", false}), "invalid type for `advancedNavExpanded`"},
      {"neither object nor array", json("false,true,false"), "expected struct UiPreferences"},
  };
  for (const Case& c : cases) {
    forget({"ui.rail.collapsed", "ui.nav.advancedExpanded", "ui.runProgress.collapsed"});
    auto saved = invoke("save_ui_preferences", {{"preferences", c.preferences}});
    if (c.error != nullptr) {
      ASSERT_FALSE(saved.ok()) << c.what;
      EXPECT_NE(saved.error().find(c.error), std::string::npos) << c.what << ": " << saved.error();
      // As with objects, a refused array must leave nothing written, even where its first flag was
      // valid.
      EXPECT_FALSE(setting("ui.rail.collapsed").has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error();
    EXPECT_EQ(saved->dump(), R"({"railCollapsed":false,"advancedNavExpanded":true,"runProgressCollapsed":false})");
    EXPECT_EQ(setting("ui.nav.advancedExpanded"), "1");
    EXPECT_EQ(setting("ui.runProgress.collapsed"), "0");
  }
}

TEST_F(UiSettings, SaveLanguageNormalisesBothSettings) {
  struct Case {
    json args;
    const char* language;
    const char* resolved;
  };
  // Language and resolved language are settled separately. An unknown choice such as "fr" becomes
  // "system" and keeps the resolved "zh-CN" sent with it; "zh" is not accepted as Chinese and
  // resolves to "en". With "zh-CN" chosen and nothing resolved, the choice itself is stored as the
  // resolved language.
  const Case cases[] = {
      {{{"language", " zh-CN "}}, "zh-CN", "zh-CN"},
      {{{"language", "en"}, {"resolvedLanguage", nullptr}}, "en", "en"},
      {{{"language", "fr"}, {"resolvedLanguage", "zh-CN"}}, "system", "zh-CN"},
      {{{"language", "system"}, {"resolvedLanguage", "zh"}}, "system", "en"},
      {{{"language", "en"}, {"resolvedLanguage", " zh-TW "}}, "en", "en"},
  };
  for (const Case& c : cases) {
    auto saved = invoke("save_ui_language", c.args);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, c.language) << c.args.dump();
    EXPECT_EQ(setting("ui.language"), c.language) << c.args.dump();
    EXPECT_EQ(setting("ui.language.resolved"), c.resolved) << c.args.dump();
  }
  // A value of the wrong type is an error, unlike an unknown text, which becomes "system".
  EXPECT_FALSE(invoke("save_ui_language", {{"language", 1}}).ok());
}

TEST_F(UiSettings, SystemWithoutAResolvedLanguageLetsTheEnvironmentDecide) {
  env::set_for_testing("LANG", "zh_CN.UTF-8");
  ASSERT_TRUE(invoke("save_ui_language", {{"language", "system"}}).ok());
  EXPECT_EQ(setting("ui.language"), "system");
  EXPECT_TRUE(language_is_zh()) << "the environment's Chinese is not overridden";
  // Nothing is saved between the two checks, so the changed answer shows that the environment is
  // consulted again on each call.
  env::set_for_testing("LANG", "en_US.UTF-8");
  EXPECT_FALSE(language_is_zh());
}

TEST_F(UiSettings, GetLanguageMapsTheStoredChoice) {
  forget({"ui.language"});
  EXPECT_TRUE(invoke("get_ui_language").value().is_null());
  struct Case {
    const char* stored;
    const char* answer;
  };
  // A stored text that is neither "en" nor "zh-CN" after trimming answers "system", the empty text
  // included. Only a missing row answers null, as checked above.
  for (const Case& c : {Case{"en ", "en"}, Case{"zh-CN", "zh-CN"}, Case{"auto", "system"}, Case{"EN", "system"},
                        Case{"", "system"}}) {
    set_setting("ui.language", c.stored);
    EXPECT_EQ(invoke("get_ui_language").value(), c.answer) << c.stored;
    EXPECT_EQ(setting("ui.language"), c.stored) << "the stored value is left as it is";
  }
}

}  // namespace
