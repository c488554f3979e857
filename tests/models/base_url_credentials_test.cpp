// Credentials written into a provider's base address are kept like the key:
// sealed in the database file, masked in every answer, kept when the page
// sends the masked address back, and opened only for the request.
#include "settings/base_url_credentials.h"

#include <fstream>

#include <gtest/gtest.h>

#include "model_state_fixture.h"
#include "models/model_settings.h"

namespace {

using models_test::StateTest;

constexpr const char* kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

TEST(BaseUrlCredentials, OnlyTheAuthorityCarriesUserInformation) {
  struct Case {
    const char* url;
    const char* user_info;
    std::string masked;
  };
  const Case cases[] = {
      {"https://alice:pw@gw.example/v1", "alice:pw", std::string("https://") + kBullets + "@gw.example/v1"},
      {"https://token@gw.example", "token", std::string("https://") + kBullets + "@gw.example"},
      {"http://u:p@[::1]:8080/v1?key=a@b", "u:p", std::string("http://") + kBullets + "@[::1]:8080/v1?key=a@b"},
      {"https://a:b:c@d@host/x", "a:b:c@d", std::string("https://") + kBullets + "@host/x"},
      {"https://gw.example/v1/user@x", "", "https://gw.example/v1/user@x"},
      {"https://gw.example/v1?mail=a@b", "", "https://gw.example/v1?mail=a@b"},
      {"https://@gw.example/v1", "", "https://@gw.example/v1"},
      {"gw.example/v1", "", "gw.example/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(settings::base_url_user_info(c.url), c.user_info);
    EXPECT_EQ(settings::mask_base_url(c.url), c.masked);
    // The masked form sent back stands for the stored address; any other
    // text is a new address.
    EXPECT_EQ(settings::resolve_submitted_base_url(c.masked, c.url), c.url);
    EXPECT_EQ(settings::resolve_submitted_base_url("https://other.example/v1", c.url), "https://other.example/v1");
  }
}

class BaseUrlAtRest : public StateTest {
 protected:
  std::string all_bytes() {
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
      auto path = db_file();
      path += suffix;
      std::ifstream in(path, std::ios::binary);
      bytes += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

  json provider_input(const std::string& base_url, const std::string& name = "Gateway") {
    return {{"input",
             {{"name", name},
              {"baseUrl", base_url},
              {"apiKey", "sk-key"},
              {"model", "m"},
              {"temperature", 0.5},
              {"isDefault", true}}}};
  }

  std::string active_url() {
    return with_db([](sqlite::Connection& db) { return settings::load_active_model_settings(db).baseUrl; });
  }
};

TEST_F(BaseUrlAtRest, SealedMaskedKeptAndOpenedForTheRequest) {
  const std::string secret_url = "https://alice:pa55-DISTINCT-7f3a@gw.example/v1";
  const std::string masked = std::string("https://") + kBullets + "@gw.example/v1";
  auto created = invoke("create_model_provider", provider_input(secret_url));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ((*created)["baseUrl"], masked);
  const std::string id = (*created)["id"];
  EXPECT_EQ(active_url(), secret_url) << "the request is built from the clear address";

  // A save that sends the masked address back keeps the credentials.
  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input(masked, "Renamed")["input"]}}).ok());
  EXPECT_EQ(active_url(), secret_url);
  ASSERT_TRUE(invoke("save_model_settings", {{"settings",
                                              {{"baseUrl", masked},
                                               {"apiKey", "sk-key"},
                                               {"model", "m"},
                                               {"temperature", 0.5}}}})
                  .ok());
  EXPECT_EQ(active_url(), secret_url);

  const std::string answers = invoke("list_model_providers").value().dump() + invoke("get_model_settings").value().dump();
  EXPECT_EQ(answers.find("pa55-DISTINCT"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("alice"), std::string::npos) << answers;
  EXPECT_NE(answers.find(masked), std::string::npos) << answers;

  close_state();
  const std::string bytes = all_bytes();
  EXPECT_EQ(bytes.find("pa55-DISTINCT"), std::string::npos) << "the password is in the database file";
  EXPECT_NE(bytes.find("@gw.example/v1"), std::string::npos) << "the rest of the address stays readable";
  open_state();
  EXPECT_EQ(active_url(), secret_url) << "the credentials open again after a restart";

  // A new address replaces them; one without credentials is stored as typed.
  ASSERT_TRUE(invoke("update_model_provider",
                     {{"id", id}, {"input", provider_input("https://bob:other@gw.example/v2")["input"]}})
                  .ok());
  EXPECT_EQ(active_url(), "https://bob:other@gw.example/v2");
  ASSERT_TRUE(invoke("update_model_provider", {{"id", id}, {"input", provider_input("https://gw.example/v3")["input"]}}).ok());
  EXPECT_EQ(active_url(), "https://gw.example/v3");
}

TEST_F(BaseUrlAtRest, ClearCredentialsFromOlderVersionsAreSealedAtStart) {
  clear_providers();
  const std::string row_url = "http://carol:row-SECRET-1@10.0.0.5:8000/v1";
  const std::string legacy_url = "http://dave:legacy-SECRET-2@10.0.0.6/v1";
  insert_provider("Old", true, 1, 1, "sk-row", row_url);
  insert_provider("Plain", false, 1, 1, "sk-row", "http://10.0.0.7/v1");
  exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('model_base_url', '" + legacy_url + "')");

  with_db([](sqlite::Connection& db) { ASSERT_TRUE(settings::seal_stored_base_urls(db).ok()); });
  auto stored = with_db([](sqlite::Connection& db) {
    return db.query_all("SELECT base_url FROM model_providers UNION ALL "
                        "SELECT value FROM app_settings WHERE key = 'model_base_url'",
                        [](const sqlite::Statement& row) { return row.column_text(0); });
  });
  ASSERT_TRUE(stored.ok());
  std::string joined;
  for (const auto& text : *stored) joined += text + "\n";
  EXPECT_EQ(joined.find("SECRET"), std::string::npos) << joined;
  EXPECT_NE(joined.find("http://10.0.0.7/v1"), std::string::npos) << "an address without credentials is untouched";
  EXPECT_EQ(active_url(), row_url);
  auto legacy = with_db([&](sqlite::Connection& db) {
    return settings::open_base_url(db, settings::get_app_setting(db, "model_base_url").value_or(""));
  });
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(*legacy, legacy_url);
  // A second pass finds nothing left to seal.
  with_db([](sqlite::Connection& db) { ASSERT_TRUE(settings::seal_stored_base_urls(db).ok()); });
  EXPECT_EQ(active_url(), row_url);
}

}  // namespace
