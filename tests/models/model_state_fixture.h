// The shared application state (support::CommandStateTest) with the
// provider and settings commands, and writers for provider rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "models/provider_commands.h"
#include "platform/ids.h"
#include "settings/commands.h"
#include "support/command_state_test.h"

namespace models_test {

inline std::filesystem::path make_temp_dir() { return support::make_temp_dir("veltrin-models"); }

class StateTest : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override {
    models::register_commands(table);
    settings::register_commands(table);
  }

  void clear_providers() {
    with_db([](sqlite::Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM model_providers").ok()); });
  }

  /// A provider row written directly (key as given, i.e. legacy clear text).
  std::string insert_provider(const std::string& name, bool is_default, int64_t created_at, int64_t updated_at,
                              const std::string& api_key = "sk-row", const std::string& base_url = "http://127.0.0.1:9/v1") {
    std::string id = ids::new_prefixed_id("provider");
    with_db([&](sqlite::Connection& db) {
      auto inserted = db.execute(
          "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
          "capabilities_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'm', 0.5, ?5, '{}', ?6, ?7)",
          id, name, base_url, api_key, is_default, created_at, updated_at);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
    return id;
  }

  const std::filesystem::path& dir_ = data_dir();
};

}  // namespace models_test
