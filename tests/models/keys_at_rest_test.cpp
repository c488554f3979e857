// Keys written through the commands never reach the database file in clear,
// and still reach the provider after the database is closed and reopened.
#include <fstream>

#include <gtest/gtest.h>

#include "model_state_fixture.h"
#include "models/model_settings.h"

namespace {

using models_test::StateTest;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class KeysAtRest : public StateTest {};

TEST_F(KeysAtRest, NoKeyCanBeFoundInTheDatabaseFile) {
  const std::string provider_key = "sk-DISTINCTIVE-provider-7f3a9c";
  const std::string legacy_key = "sk-DISTINCTIVE-legacy-2b8d41";
  auto created = invoke("create_model_provider", {{"input",
                                                   {{"name", "Secret"},
                                                    {"baseUrl", "http://127.0.0.1:9/v1"},
                                                    {"apiKey", provider_key},
                                                    {"model", "m"},
                                                    {"temperature", 0.5},
                                                    {"isDefault", false}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(invoke("save_model_settings", {{"settings",
                                              {{"baseUrl", "http://127.0.0.1:9/v1"},
                                               {"apiKey", legacy_key},
                                               {"model", "m"},
                                               {"temperature", 0.5}}}})
                  .ok());
  const std::string answers = invoke("list_model_providers").value().dump() + invoke("get_model_settings").value().dump();
  close_state();

  std::string bytes;
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    auto path = db_file();
    path += suffix;
    if (std::filesystem::exists(path)) bytes += file_bytes(path);
  }
  ASSERT_FALSE(bytes.empty());
  for (const std::string& key : {provider_key, legacy_key}) {
    EXPECT_EQ(bytes.find(key), std::string::npos) << key << " is in the database file";
    EXPECT_EQ(bytes.find(key.substr(3, 12)), std::string::npos) << "no recognisable part of " << key;
    EXPECT_EQ(answers.find(key), std::string::npos) << key << " was answered to the page";
  }

  open_state();
  ModelSettings reopened = with_db([](sqlite::Connection& db) { return settings::load_active_model_settings(db); });
  EXPECT_EQ(reopened.apiKey, legacy_key) << "the saved key opens again after a restart";
}

}  // namespace
