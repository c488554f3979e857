// The active model settings: which provider row is active, the legacy-key
// fallback, the display name, and what a save writes where.
#include "models/model_settings.h"

#include <gtest/gtest.h>

#include "models/model_state_fixture.h"
#include "settings/api_keys.h"

namespace {

using models_test::StateTest;

// Exercises the active model settings against the fixture's database, both by calling
// load_active_model_settings directly and through the get and save commands. A load answers from a
// provider row when there is one and from the model_ keys of app_settings otherwise; a save writes
// those keys and, if there is one, the active row. Tests that depend on which source answers
// therefore clear the provider rows first and insert their own. The text form of the temperature
// is checked separately at the end, without a database.
class ActiveModelSettings : public StateTest {
 protected:
  ModelSettings active() {
    return with_db([](sqlite::Connection& db) { return settings::load_active_model_settings(db); });
  }

  // Builds the arguments of the save command. The model is sent with blanks around it, so a save
  // has to trim it to "gpt-4o". Without provider_id the field is sent as JSON null, not left out.
  json settings_arg(const std::string& base_url, const std::string& key, double temperature,
                    std::optional<std::string> provider_id = std::nullopt) {
    return {{"settings",
             {{"providerId", provider_id ? json(*provider_id) : json(nullptr)},
              {"baseUrl", base_url},
              {"apiKey", key},
              {"model", " gpt-4o "},
              {"temperature", temperature}}}};
  }

  /// base_url, stored api_key, temperature and capabilities_json of a row.
  std::tuple<std::string, std::string, double, std::string> row(const std::string& id) {
    return with_db([&](sqlite::Connection& db) {
      return db.query_row("SELECT base_url, api_key, temperature, capabilities_json FROM model_providers WHERE id = ?1",
                          [](const sqlite::Statement& r) {
                            return std::tuple(r.column_text(0), r.column_text(1), r.column_double(2), r.column_text(3));
                          },
                          id)
          .value();
    });
  }
};

TEST_F(ActiveModelSettings, TheDefaultMarkWinsThenTheNewestUpdate) {
  struct Row {
    const char* name;
    bool is_default;
    int64_t updated_at;
  };
  struct Case {
    const char* label;
    std::vector<Row> rows;
    const char* expected;
  };
  // The update time decides only among rows of equal standing: "newer" at 9 loses to the marked
  // row at 1, while d2 at 4 beats d1 at 3 and the unmarked row at 9 plays no part.
  const Case cases[] = {
      {"default beats newer", {{"old default", true, 1}, {"newer", false, 9}}, "old default"},
      {"two defaults: newer", {{"d1", true, 3}, {"d2", true, 4}, {"plain", false, 9}}, "d2"},
      {"none marked: newest", {{"a", false, 3}, {"b", false, 7}}, "b"},
  };
  for (const Case& c : cases) {
    clear_providers();
    for (const Row& r : c.rows) insert_provider(r.name, r.is_default, 1, r.updated_at);
    ModelSettings settings = active();
    EXPECT_EQ(settings.providerName, c.expected) << c.label;
    EXPECT_EQ(settings.apiKey, "sk-row") << c.label;
  }
}

TEST_F(ActiveModelSettings, WithoutProviderRowsTheLegacyKeysAnswer) {
  clear_providers();
  // With only the rows cleared, stored model_ values could still answer; with both gone the
  // defaults show. A failed ASSERT here leaves just the lambda, not the test.
  with_db([](sqlite::Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM app_settings WHERE key LIKE 'model_%'").ok()); });
  ModelSettings fresh = active();
  EXPECT_FALSE(fresh.providerId.has_value());
  EXPECT_FALSE(fresh.providerName.has_value());
  EXPECT_EQ(fresh.baseUrl, "https://api.openai.com/v1");
  EXPECT_EQ(fresh.apiKey, "");
  EXPECT_EQ(fresh.model, "");
  EXPECT_EQ(fresh.temperature, 0.7);

  set_setting("model_base_url", "");
  EXPECT_EQ(active().baseUrl, "") << "a stored empty base URL stays empty";

  struct Case {
    const char* stored;
    double read;
  };
  // The whole text has to be a number: a leading blank, a decimal comma or a double sign gives the
  // default 0.7, while a leading plus, a bare fraction and an exponent are read. "5" comes back as
  // 5.0, so reading does not apply the upper bound of 2 that a save does.
  for (const Case& c : {Case{"abc", 0.7}, Case{"", 0.7}, Case{" 0.5", 0.7}, Case{"0,5", 0.7}, Case{"1e0", 1.0},
                        Case{"5", 5.0}, Case{"+0.25", 0.25}, Case{"-.5", -0.5}, Case{"+-1", 0.7}}) {
    set_setting("model_temperature", c.stored);
    EXPECT_EQ(active().temperature, c.read) << "\"" << c.stored << "\"";
  }
  set_setting("model_temperature", "INF");
  EXPECT_TRUE(std::isinf(active().temperature));
}

TEST_F(ActiveModelSettings, TheSeededNameFollowsTheInterfaceLanguage) {
  struct Case {
    const char* stored;
    const char* language;
    const char* shown;
  };
  // Both seeded spellings are translated to the interface language, in either direction. The match
  // is exact: lower-case "default provider" counts as a name of the user's own and stays.
  const Case cases[] = {
      {"Default Provider", "zh-CN", "默认供应商"}, {"Default Provider", "en", "Default Provider"},
      {"默认供应商", "en", "Default Provider"},    {"default provider", "zh-CN", "default provider"},
      {"Mine", "zh-CN", "Mine"},
  };
  for (const Case& c : cases) {
    clear_providers();
    insert_provider(c.stored, true, 1, 1);
    set_ui_language(c.language);
    EXPECT_EQ(active().providerName, c.shown) << c.stored << " in " << c.language;
  }
}

TEST_F(ActiveModelSettings, SaveWritesTheLegacyKeysAndTheActiveRowOnly) {
  clear_providers();
  // The other row has the newer update, 50 against 1, and is also the one named in the save, so
  // only the default mark can lead to active_id.
  std::string other = insert_provider("Other", false, 1, 50);
  std::string active_id = insert_provider("Active", true, 1, 1);
  with_db([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE model_providers SET capabilities_json = '{\"x\":1}' WHERE id = ?1", active_id).ok());
  });

  // URL and key are sent with blanks that must be gone afterwards, and 7 lies above the allowed
  // range, so the answer, the legacy key and the row must all hold 2.
  auto saved = invoke("save_model_settings", settings_arg(" http://h/v1 ", " sk-saved-key-0123456789 ", 7, other));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["providerId"], active_id) << "the named provider is not the one changed";
  EXPECT_EQ((*saved)["baseUrl"], "http://h/v1");
  EXPECT_EQ((*saved)["model"], "gpt-4o");
  EXPECT_EQ((*saved)["temperature"], 2.0);
  EXPECT_EQ((*saved)["apiKey"], "••••••••6789");

  EXPECT_EQ(setting("model_base_url"), "http://h/v1");
  EXPECT_EQ(setting("model_name"), "gpt-4o");
  EXPECT_EQ(setting("model_temperature"), "2");
  auto [base_url, stored_key, temperature, capabilities] = row(active_id);
  EXPECT_EQ(base_url, "http://h/v1");
  EXPECT_EQ(temperature, 2.0);
  EXPECT_EQ(capabilities, "{\"x\":1}") << "a save keeps the probed capabilities";
  EXPECT_EQ(std::get<0>(row(other)), "http://127.0.0.1:9/v1");
  // Both copies of the key are sealed and open to the saved key.
  ASSERT_TRUE(setting("model_api_key").has_value());
  for (const std::string& stored : {stored_key, *setting("model_api_key")}) {
    // rfind from position 0 can match only at the start, so a result of 0 means the stored text
    // begins with the prefix; the plain key would give npos.
    EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
    EXPECT_EQ(with_db([&](sqlite::Connection& db) { return settings::open_api_key(db, stored).value(); }),
              "sk-saved-key-0123456789");
  }

  // The masked key the page was shown keeps the stored key.
  ASSERT_TRUE(invoke("save_model_settings", settings_arg("http://h/v1", "••••••••6789", -1)).ok());
  EXPECT_EQ(active().apiKey, "sk-saved-key-0123456789");
  // -1 is raised to the lower bound 0, just as 7 was lowered to 2 above.
  EXPECT_EQ(setting("model_temperature"), "0");
}

TEST_F(ActiveModelSettings, SaveWithoutRowsChangesOnlyTheLegacyKeysAndRefusesABlankBaseUrl) {
  clear_providers();
  auto saved = invoke("save_model_settings", settings_arg("http://legacy/v1", "sk-l", 1.25));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE((*saved)["providerId"].is_null());
  EXPECT_TRUE((*saved)["providerName"].is_null());
  EXPECT_EQ((*saved)["baseUrl"], "http://legacy/v1");
  EXPECT_EQ(setting("model_temperature"), "1.25");
  EXPECT_EQ(active().apiKey, "sk-l");

  for (const char* language : {"en", "zh-CN"}) {
    set_ui_language(language);
    // Blanks and a tab trim to nothing, which is refused. The key sent along differs from the
    // stored one, so the check after the loop shows that a refused save leaves it alone.
    auto refused = invoke("save_model_settings", settings_arg(" \t ", "sk-other", 0.3));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::string(language) == "en" ? "Base URL is required." : "Base URL 不能为空");
  }
  EXPECT_EQ(setting("model_base_url"), "http://legacy/v1") << "nothing written";
  EXPECT_EQ(active().apiKey, "sk-l");
}

TEST_F(ActiveModelSettings, GetAnswersTheActiveSettingsWithTheKeyMasked) {
  clear_providers();
  std::string id = insert_provider("Mine", true, 1, 1, "sk-visible-only-at-the-end");
  auto got = invoke("get_model_settings");
  ASSERT_TRUE(got.ok()) << got.error();
  // Comparing the dumped texts also fixes the order of the fields. The mask keeps the last four
  // characters of the key, here "-end".
  EXPECT_EQ(got->dump(), json({{"providerId", id},
                               {"providerName", "Mine"},
                               {"baseUrl", "http://127.0.0.1:9/v1"},
                               {"apiKey", "••••••••-end"},
                               {"model", "m"},
                               {"temperature", 0.5}})
                             .dump());
}

TEST_F(ActiveModelSettings, ArgumentsAreReadStrictly) {
  // Each variant starts from complete arguments and changes one field, so a differing result can
  // only come from that field.
  json no_temperature = settings_arg("http://h", "k", 1);
  no_temperature["settings"].erase("temperature");
  json numeric_id = settings_arg("http://h", "k", 1);
  numeric_id["settings"]["providerId"] = 5;
  json integer_temperature = settings_arg("http://h", "k", 1);
  integer_temperature["settings"]["temperature"] = 1;
  EXPECT_FALSE(invoke("save_model_settings", no_temperature).ok());
  EXPECT_FALSE(invoke("save_model_settings", numeric_id).ok());
  EXPECT_TRUE(invoke("save_model_settings", integer_temperature).ok()) << "an integer is a number";
}

TEST(TemperatureText, ShortestFixedDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number has no decimal point and a small one no exponent: 0.00001 must not become
  // 1e-05.
  for (const Case& c : {Case{0, "0"}, Case{2, "2"}, Case{0.7, "0.7"}, Case{1.25, "1.25"}, Case{0.00001, "0.00001"}}) {
    EXPECT_EQ(settings::temperature_text(c.value), c.text);
  }
}

}  // namespace
