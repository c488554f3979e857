/*
 * Runs the log listing, area and clearing commands through the dispatcher against a real database.
 * Setup swaps the log table's contents for seven known rows, so expectations can be written as row
 * ids. Most filter cases go through one helper that turns an answer into its ids, newest first.
 * The lock test poisons the database lock before it calls the commands.
 */
#include "maintenance/log_viewer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance_fixture.h"

namespace {

using maintenance_test::StateTest;

class LogViewer : public StateTest {
 protected:
  // The base setup has to run first, because exec needs the state it builds. Ids and times rise
  // together, so newest first reads l7 down to l1. The rows include areas that differ only in
  // case, an area literally named all, a percent sign and non-ASCII letters.
  void SetUp() override {
    StateTest::SetUp();
    exec("DELETE FROM app_logs;"
         "INSERT INTO app_logs (id, level, area, message, created_at) VALUES"
         " ('l1', 'INFO', 'chat', 'Sent Token refreshed', 1),"
         " ('l2', 'WARN', 'chat', 'slow reply', 2),"
         " ('l3', 'ERROR', 'boot', 'failed to start', 3),"
         " ('l4', 'WARN', 'Chat', 'upper-case area', 4),"
         " ('l5', 'INFO', 'update', '100% done', 5),"
         " ('l6', 'INFO', 'all', 'an area named all', 6),"
         " ('l7', 'ERROR', 'mcp', 'Ünïcode failure', 7);");
  }

  // A failed command records a test failure and then yields an empty list, so a case that expects
  // no rows cannot pass by accident.
  std::vector<std::string> ids(const json& query) {
    auto answer = invoke("list_app_logs", {{"query", query}});
    EXPECT_TRUE(answer.ok()) << query.dump() << ": " << answer.error();
    std::vector<std::string> out;
    if (answer.ok()) {
      for (const auto& entry : *answer) out.push_back(entry["id"].get<std::string>());
    }
    return out;
  }
};

using Ids = std::vector<std::string>;
const Ids kAll = {"l7", "l6", "l5", "l4", "l3", "l2", "l1"};

TEST_F(LogViewer, FiltersCombineAndOddValuesNeverFail) {
  struct Case {
    json query;
    Ids expected;
  };
  // Levels are trimmed, ignore case and accept "warning" for WARN. A literal search for "%" would
  // find only l5 and one for "_" nothing, yet both return all seven rows. Limits 0 and -5 are
  // raised to 1, which leaves l7.
  const Case cases[] = {
      {json::object(), kAll},
      {{{"level", nullptr}, {"area", nullptr}, {"keyword", nullptr}, {"limit", nullptr}}, kAll},
      {{{"level", "warning"}}, {"l4", "l2"}},
      {{{"level", "Warn"}}, {"l4", "l2"}},
      {{{"level", " error "}}, {"l7", "l3"}},
      {{{"level", "debug"}}, kAll},  // an unknown level lifts the filter
      {{{"level", "ALL"}}, kAll},
      {{{"area", "   "}}, kAll},
      {{{"area", "chat"}}, {"l2", "l1"}},
      {{{"area", "Chat"}}, {"l4"}},  // areas compare exactly
      {{{"area", "all"}}, kAll},     // "all" always means every area
      {{{"area", "nowhere"}}, {}},
      {{{"level", "info"}, {"area", "chat"}}, {"l1"}},
      {{{"keyword", "token"}}, {"l1"}},
      {{{"keyword", " TOKEN "}}, {"l1"}},
      {{{"keyword", "oot"}}, {"l3"}},  // found in the area
      {{{"keyword", "%"}}, kAll},      // wildcards are not escaped
      {{{"keyword", "_"}}, kAll},
      {{{"keyword", "Ünïcode"}}, {"l7"}},
      {{{"keyword", "üNÏcode"}}, {}},  // only ASCII letters ignore case
      {{{"keyword", "reply"}, {"level", "error"}}, {}},
      {{{"limit", 2}}, {"l7", "l6"}},
      {{{"limit", 0}}, {"l7"}},
      {{{"limit", -5}}, {"l7"}},
      {{{"limit", 100000}}, kAll},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query.dump();
}

TEST_F(LogViewer, EntriesCarryEveryColumnInTheirOrder) {
  auto answer = invoke("list_app_logs", {{"query", {{"area", "boot"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Setup gives no detail, source or request id, so "", "backend" and null are what such a row
  // reads back as.
  EXPECT_EQ(jsonx::dump(*answer),
            R"([{"id":"l3","level":"ERROR","area":"boot","message":"failed to start","detail":"",)"
            R"("source":"backend","requestId":null,"createdAt":3}])");
}

TEST_F(LogViewer, LimitsAreClampedAndDefaulted) {
  EXPECT_EQ(log_viewer::clamp_limit(std::nullopt), 500);
  EXPECT_EQ(log_viewer::clamp_limit(0), 1);
  EXPECT_EQ(log_viewer::clamp_limit(INT64_MIN), 1);
  EXPECT_EQ(log_viewer::clamp_limit(1999), 1999);
  EXPECT_EQ(log_viewer::clamp_limit(100000), 2000);

  // 2100 more rows: an empty query answers the newest 500, the cap is 2000.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100)"
       " INSERT INTO app_logs (id, level, area, message, created_at)"
       " SELECT 'bulk' || i, 'INFO', 'bulk', 'entry', 100 + i FROM n;");
  // The table now holds 2107 rows. The last bulk row has time 100 + 2100 = 2200, later than any
  // seeded row, so it leads the answer.
  auto defaulted = invoke("list_app_logs", {{"query", json::object()}});
  ASSERT_TRUE(defaulted.ok()) << defaulted.error();
  ASSERT_EQ(defaulted->size(), 500u);
  EXPECT_EQ((*defaulted)[0]["id"], "bulk2100");
  auto capped = invoke("list_app_logs", {{"query", {{"limit", 100000}}}});
  ASSERT_TRUE(capped.ok()) << capped.error();
  EXPECT_EQ(capped->size(), 2000u);
}

TEST_F(LogViewer, AreasAreDistinctInByteOrderAndClearEmptiesEverything) {
  auto areas = invoke("list_app_log_areas");
  ASSERT_TRUE(areas.ok()) << areas.error();
  // Byte order puts the capital C before every lower-case letter. Two rows use chat, but it is
  // listed once.
  EXPECT_EQ(jsonx::dump(*areas), R"(["Chat","all","boot","chat","mcp","update"])");

  auto cleared = invoke("clear_app_logs");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(cleared->is_null());
  EXPECT_EQ(ids(json::object()), Ids{});
  // A failed call would dump as null here, not as an empty list, so it still fails the comparison.
  EXPECT_EQ(jsonx::dump(invoke("list_app_log_areas").value_or(json())), "[]");
}

TEST_F(LogViewer, MalformedQueriesAreArgumentErrors) {
  // Unknown strings are tolerated as filter values, but a wrong JSON type is refused: a fractional
  // limit, a numeric level, or a string where the query object belongs.
  for (const json& query : {json{{"limit", 2.5}}, json{{"level", 3}}, json("warn")}) {
    auto answer = invoke("list_app_logs", {{"query", query}});
    EXPECT_FALSE(answer.ok()) << query.dump();
  }
  EXPECT_FALSE(invoke("list_app_logs").ok());
  EXPECT_EQ(ids(json::object()).size(), kAll.size());  // nothing ran, nothing changed
}

TEST_F(LogViewer, APoisonedLockFailsEveryCommand) {
  state_->db.poison();
  // These two commands take no arguments. The listing is called separately below because it fails
  // without a query, whatever the lock's condition.
  for (const char* name : {"list_app_log_areas", "clear_app_logs"}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), kPoisonedLock) << name;
  }
  auto listed = invoke("list_app_logs", {{"query", json::object()}});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), kPoisonedLock);
}

}  // namespace
