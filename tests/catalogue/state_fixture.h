// The skill commands behind the real dispatcher over a real application
// state, with helpers for the skills table.
#pragma once

#include <string>
#include <vector>

#include "skills/register_commands.h"
#include "support/command_state_test.h"

namespace catalogue_test {

class StateTest : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { skills::register_commands(table); }

  std::filesystem::path skills_root() const { return data_dir() / "skills"; }

  int64_t count(const std::string& where = "1") {
    return with_db([&](sqlite::Connection& db) {
      return db.query_int("SELECT COUNT(*) FROM skills WHERE " + where).value_or(-1);
    });
  }

  void set_ui_language(const std::string& language) {
    with_db([&](sqlite::Connection& db) { ASSERT_TRUE(settings::upsert_app_setting(db, "ui.language", language).ok()); });
  }

  /// Names in the order a list answer gives them.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& skill : list) out.push_back(skill["name"]);
    return out;
  }
};

}  // namespace catalogue_test
