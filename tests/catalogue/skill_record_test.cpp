// Skill rows read by position with strict column types, the listing order,
// and the JSON form the page receives.
#include "app/skill_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

namespace {

// Runs the skill queries against a real SQLite file that each test opens in a temporary folder of
// its own. SetUp clears the skills table, a test adds rows through insert() or raw SQL, and the
// queries then have to give back the expected order, JSON or error. The folder is declared before
// the connection, so the connection is destroyed first.
class SkillRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_database(dir_.path() / "veltrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
    // The listing test begins by expecting an empty table, so rows left by opening the database
    // have to go.
    ASSERT_TRUE(db_.execute("DELETE FROM skills").ok());
  }

  // enabled is an integer, not a bool, so that a test can store a value such as 2.
  void insert(const std::string& id, const std::string& name, int64_t enabled) {
    auto inserted = db_.execute(
        "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
        "created_at, updated_at) VALUES (?1, ?2, 'd', ?3, '{}', 'command', 'safe', 1, 2)",
        id, name, enabled);
    ASSERT_TRUE(inserted.ok()) << inserted.error();
  }

  std::vector<std::string> listed_names() {
    auto skills = skills::query_skills(db_);
    EXPECT_TRUE(skills.ok()) << skills.error();
    std::vector<std::string> names;
    // After a failed query the loop runs over an empty list, and the failure is already recorded
    // above.
    for (const auto& skill : skills.value_or({})) names.push_back(skill.name);
    return names;
  }

  support::TempDir dir_;
  sqlite::Connection db_;
};

TEST_F(SkillRecords, ListingPutsHigherEnabledValuesFirstThenNamesByteWise) {
  EXPECT_TRUE(skills::query_skills(db_).value().empty());
  EXPECT_EQ(skills::skills_to_json({}).dump(), "[]");
  insert("a", "alpha", 1);
  insert("z", "Zeta", 1);
  insert("u", "_under", 1);
  insert("n", "9lives", 1);
  insert("off", "aardvark", 0);
  insert("two", "twice", 2);
  // 2 leads and 0 comes last whatever the names are. Between them the first bytes decide: 9 is
  // 0x39, Z is 0x5A, _ is 0x5F and a is 0x61, so an order that ignores case would fail here.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"twice", "9lives", "Zeta", "_under", "alpha", "aardvark"}));
  // A stored 2 sorts first but is not "on".
  auto skills = skills::query_skills(db_).value();
  EXPECT_FALSE(skills[0].enabled);
  EXPECT_TRUE(skills[1].enabled);
}

TEST_F(SkillRecords, JsonKeepsDeclaredOrderAndTextColumnsAsStrings) {
  auto inserted = db_.execute(
      "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
      "install_path, entry, runtime, version, instruction_content, metadata, created_at, updated_at) "
      "VALUES ('skill_x', 'x', 'desc', 1, '{\"type\":\"object\"}', 'command', 'network', '/p', 'run.js', 'node', "
      "'1.0.0', NULL, '{\"a\":1}', 5, 6)");
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  auto found = skills::find_skill(db_, "skill_x");
  ASSERT_TRUE(found.ok() && found->has_value());
  // Comparing the dumped text checks the key order too. The schema and metadata stay strings with
  // escaped quotes, as they are not parsed, and a NULL column becomes null.
  EXPECT_EQ(jsonx::dump(skills::skill_to_json(**found)),
            R"({"id":"skill_x","name":"x","description":"desc","enabled":true,)"
            R"("parametersSchema":"{\"type\":\"object\"}","handlerType":"command","permissionLevel":"network",)"
            R"("installPath":"/p","entry":"run.js","runtime":"node","version":"1.0.0","instructionContent":null,)"
            R"("metadata":"{\"a\":1}","createdAt":5,"updatedAt":6})");
  auto missing = skills::find_skill(db_, "skill_none");
  // An unknown id is a success without a value, not an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SkillRecords, OneUnreadableRowFailsTheWholeList) {
  insert("a", "alpha", 1);
  struct Case {
    const char* what;
    const char* sql;
    const char* expected;
  };
  // The expected index is the column's position counted from zero: description is 2 and updated_at
  // is 14. x'41' is the letter A, yet it is refused because its storage type is blob.
  const Case cases[] = {
      {"required text holds a blob", "UPDATE skills SET description = x'00' WHERE id = 'bad'", "index: 2"},
      {"handler type holds a blob", "UPDATE skills SET handler_type = x'41' WHERE id = 'bad'", "index: 5"},
      {"optional text holds a blob", "UPDATE skills SET metadata = x'00' WHERE id = 'bad'", "index: 12"},
      {"time holds text", "UPDATE skills SET updated_at = 'soon' WHERE id = 'bad'", "index: 14"},
      {"enabled holds a real", "UPDATE skills SET enabled = 1.5 WHERE id = 'bad'", "index: 3"},
  };
  for (const Case& c : cases) {
    // A fresh row for each case keeps earlier damage out, while the healthy row 'a' stays to show
    // that one bad row is enough.
    ASSERT_TRUE(db_.execute("DELETE FROM skills WHERE id = 'bad'").ok());
    insert("bad", "broken", 0);
    auto changed = db_.execute(c.sql);
    if (!changed.ok()) {
      ADD_FAILURE() << c.what << ": " << changed.error();
      continue;
    }
    auto skills = skills::query_skills(db_);
    ASSERT_FALSE(skills.ok()) << c.what;
    EXPECT_NE(skills.error().find(c.expected), std::string::npos) << c.what << ": " << skills.error();
  }
}

}  // namespace
