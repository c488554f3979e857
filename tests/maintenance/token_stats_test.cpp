/*
 * Checks token usage statistics from stored rows to the JSON answer, and the calendar helpers that
 * turn dates into instants. The fixture holds the process in a zone two hours east of UTC and
 * inserts six usage rows placed close to local day boundaries. Tests then vary the range, bucket,
 * filters and interface language and compare sums, groupings and error texts. The calendar tests
 * need no database, and the one about clock changes sets a zone of its own.
 */
#include "maintenance/token_stats.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "maintenance/local_dates.h"
#include "maintenance_fixture.h"

namespace {

using maintenance_test::ScopedTimeZone;
using maintenance_test::StateTest;

/// Two hours east of UTC all year: a day boundary in UTC is 02:00 here, so
/// anything computed in UTC instead of local time lands in the wrong bucket.
constexpr const char* kPlusTwo = "XXT-2";

/// Milliseconds of a UTC wall-clock time.
int64_t utc_ms(int year, int month, int day, int hour, int minute = 0, int second = 0, int ms = 0) {
  // The tm structure counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  // timegm reads the fields as UTC whatever TZ says, which keeps expected values independent of
  // the zone under test.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

/// The same wall-clock time read in the +2 zone.
int64_t local_ms(int year, int month, int day, int hour, int minute = 0, int second = 0, int ms = 0) {
  // Local time is ahead of UTC, so the offset is subtracted: 00:30 on May 1 here is 22:30 UTC on
  // April 30.
  return utc_ms(year, month, day, hour, minute, second, ms) - 2 * 3'600'000;
}

class TokenStats : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Usage rows of an agent that is gone can only exist with the links off.
    exec("PRAGMA foreign_keys = OFF;"
         "INSERT INTO agents (id, name, description, system_prompt, default_model, capabilities_json,"
         " created_at, updated_at) VALUES ('agent_a', 'Alpha', '', '', '', '{}', 0, 0),"
         " ('agent_b', 'Beta', '', '', '', '{}', 0, 0);");
    // Rows r6 and r4 sit on the last millisecond of April 30 and May 2, and r5 on the first of May
    // 3, so a bound that is off by one millisecond changes the counts. r1 and r2 differ in stored
    // channel name only to show how such rows are grouped. Changing any row means recomputing the
    // totals in the tests below.
    add("r1", local_ms(2024, 5, 1, 0, 30), "agent_a", std::nullopt, "local", "本地", "p1", 10, 5, 15, 0);
    add("r2", local_ms(2024, 5, 1, 13, 10), "agent_a", std::nullopt, "local", "Local", "p1", 100, 50, 150, 1);
    add("r3", local_ms(2024, 5, 1, 13, 50), "agent_b", "ch_f1", "feishu", "Team bot", "p2", 20, 10, 30, 0);
    add("r4", local_ms(2024, 5, 2, 23, 59, 59, 999), "agent_gone", "ch_f2", "feishu", "Other", "p2", 1, 1, 2, 1);
    add("r5", local_ms(2024, 5, 3, 0), "agent_b", "ch_w", "webchat", "  Web desk ", "p1", 1000, 1000, 2000, 0);
    add("r6", local_ms(2024, 4, 30, 23, 59, 59, 999), "agent_a", std::nullopt, "local", "本地", std::nullopt, 3, 3,
        6, 0);
    exec("PRAGMA foreign_keys = ON;");
  }

  void add(const char* id, int64_t at, const char* agent, std::optional<std::string> channel, const char* type,
           const char* name, std::optional<std::string> provider, int prompt, int completion, int total,
           int estimated) {
    // Parameter ?1 is bound once and fills both the id and the request id. An empty optional
    // stands for a chat without a channel or a row without a provider.
    with_db([&](sqlite::Connection& db) {
      auto done = db.execute(
          "INSERT INTO token_usage (id, request_id, session_id, agent_id, channel_id, channel_type, channel_name,"
          " provider_id, prompt_tokens, completion_tokens, total_tokens, estimated, created_at)"
          " VALUES (?1, ?1, 'session_x', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          std::string(id), std::string(agent), channel, std::string(type), std::string(name), provider, prompt,
          completion, total, estimated, at);
      // A failure here leaves only the lambda, so the rest of the setup still runs. GoogleTest
      // then skips the test body, because setup recorded a fatal failure.
      ASSERT_TRUE(done.ok()) << done.error();
    });
  }

  Result<json> stats(const json& query) { return invoke("get_token_usage_stats", {{"query", query}}); }

  // Returns -1 when the command fails, a value no expected count can equal.
  int64_t request_count(const json& query) {
    auto answer = stats(query);
    EXPECT_TRUE(answer.ok()) << query.dump() << ": " << answer.error();
    return answer.ok() ? (*answer)["requestCount"].get<int64_t>() : -1;
  }

  // As a member, the zone is set when the fixture object is constructed, before SetUp runs, and
  // restored only after TearDown.
  ScopedTimeZone zone_{kPlusTwo};
};

TEST_F(TokenStats, SumsLocalDaysWithAgentsAndChannelsLargestFirst) {
  auto answer = stats({{"startDate", "2024-05-01"}, {"endDate", "2024-05-02"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Rows r1 to r4 fall in the range: 15 + 150 + 30 + 2 = 197 tokens. The end date is inclusive, so
  // endAt is one millisecond before midnight of May 3. Channel "local" appears twice because r1
  // and r2 carry different stored names, although both are shown as "Local". The agent without a
  // row in the agents table keeps its id and gets a substitute name.
  EXPECT_EQ(jsonx::dump(*answer),
            R"({"startDate":"2024-05-01","endDate":"2024-05-02","startAt":)" +
                std::to_string(local_ms(2024, 5, 1, 0)) + R"(,"endAt":)" + std::to_string(local_ms(2024, 5, 3, 0) - 1) +
                R"(,"bucket":"day","totalTokens":197,"promptTokens":131,"completionTokens":66,)"
                R"("requestCount":4,"estimatedCount":2,"days":[)"
                R"({"date":"2024-05-01","promptTokens":130,"completionTokens":65,"totalTokens":195,)"
                R"("requestCount":3,"estimatedCount":1},)"
                R"({"date":"2024-05-02","promptTokens":1,"completionTokens":1,"totalTokens":2,)"
                R"("requestCount":1,"estimatedCount":1}],)"
                R"("byAgent":[{"agentId":"agent_a","agentName":"Alpha","totalTokens":165},)"
                R"({"agentId":"agent_b","agentName":"Beta","totalTokens":30},)"
                R"({"agentId":"agent_gone","agentName":"Deleted agent","totalTokens":2}],)"
                R"("byChannel":[{"channelId":"local","channelName":"Local","channelType":"local","totalTokens":150},)"
                R"({"channelId":"ch_f1","channelName":"Feishu","channelType":"feishu","totalTokens":30},)"
                R"({"channelId":"local","channelName":"Local","channelType":"local","totalTokens":15},)"
                R"({"channelId":"ch_f2","channelName":"Feishu","channelType":"feishu","totalTokens":2}]})");
}

TEST_F(TokenStats, HourBucketsAreLocalAndOnlyWhereRowsAre) {
  auto answer = stats({{"startDate", "2024-05-01"}, {"endDate", "2024-05-02"}, {"bucket", "hour"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::vector<std::pair<std::string, int64_t>> buckets;
  for (const auto& b : (*answer)["days"]) buckets.emplace_back(b["date"], b["requestCount"]);
  using Buckets = std::vector<std::pair<std::string, int64_t>>;
  // r2 at 13:10 and r3 at 13:50 share the 13:00 bucket, and r4 at 23:59:59.999 still belongs to
  // 23:00. Hours without rows are left out instead of being filled with zeros.
  EXPECT_EQ(buckets, (Buckets{{"2024-05-01 00:00", 1}, {"2024-05-01 13:00", 2}, {"2024-05-02 23:00", 1}}));
  EXPECT_EQ((*answer)["bucket"], "hour");
}

TEST_F(TokenStats, FiltersNarrowEveryPartOfTheAnswer) {
  // This range covers all six rows, from r6 at the end of April 30 to r5 at the start of May 3, so
  // each count below shows the filter alone.
  const json wide = {{"startDate", "2024-04-30"}, {"endDate", "2024-05-03"}};
  struct Case {
    const char* key;
    json value;
    int64_t requests;
  };
  // Filter values are trimmed, and blank, null or "all" lifts the filter. "All" is taken as an
  // ordinary id and matches nothing. The filter "local" selects the rows without a channel id: r1,
  // r2 and r6. r6 also has no provider, so p1 and p2 together account for only five of the six
  // rows.
  const Case cases[] = {
      {"agentId", "agent_a", 3},   {"agentId", " agent_b\t", 2}, {"agentId", "all", 6},
      {"agentId", "   ", 6},       {"agentId", "", 6},           {"agentId", "All", 0},
      {"agentId", nullptr, 6},     {"channelId", "local", 3},    {"channelId", "ch_f1", 1},
      {"providerId", "p2", 2},     {"providerId", "p1", 3},      {"providerId", "p3", 0},
  };
  for (const auto& c : cases) {
    json query = wide;
    query[c.key] = c.value;
    EXPECT_EQ(request_count(query), c.requests) << c.key << "=" << c.value.dump();
  }

  json only_b = wide;
  only_b["agentId"] = "agent_b";
  auto answer = stats(only_b);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["byAgent"].size(), 1u);
  // The web channel shows its own stored name without the surrounding spaces, while the Feishu
  // channel shows a fixed label in place of "Team bot".
  EXPECT_EQ(jsonx::dump((*answer)["byChannel"]),
            R"([{"channelId":"ch_w","channelName":"Web desk","channelType":"webchat","totalTokens":2000},)"
            R"({"channelId":"ch_f1","channelName":"Feishu","channelType":"feishu","totalTokens":30}])");
}

TEST_F(TokenStats, RangesFromDatesOrInstants) {
  struct Case {
    const char* name;
    json query;
    int64_t start_at, end_at;
    const char* start_date;
    const char* end_date;
    int64_t requests;
  };
  const int64_t may2 = local_ms(2024, 5, 2, 0);
  const int64_t may3 = local_ms(2024, 5, 3, 0);
  // Both ends of a range are inclusive. Swapped dates are turned into instants first and exchanged
  // afterwards: the start of May 2 and the end of May 1 give the two milliseconds around that
  // midnight, which hold no row. Swapped instants cover May 2 up to the first millisecond of May
  // 3, so r4 and r5 count. Instants override dates only when both are given.
  const Case cases[] = {
      {"one day", {{"startDate", "2024-05-02"}, {"endDate", "2024-05-02"}}, may2, may3 - 1, "2024-05-02",
       "2024-05-02", 1},
      {"trimmed", {{"startDate", " 2024-05-02 "}, {"endDate", "\t2024-05-02"}}, may2, may3 - 1, "2024-05-02",
       "2024-05-02", 1},
      {"swapped dates", {{"startDate", "2024-05-02"}, {"endDate", "2024-05-01"}}, may2 - 1, may2, "2024-05-01",
       "2024-05-02", 0},
      {"swapped instants", {{"startAt", may3}, {"endAt", may2}}, may2, may3, "2024-05-02", "2024-05-03", 2},
      {"instants win", {{"startDate", "2020-01-01"}, {"endDate", "2020-01-01"}, {"startAt", may3}, {"endAt", may3}},
       may3, may3, "2024-05-03", "2024-05-03", 1},
      {"lone instant ignored", {{"startDate", "2024-05-02"}, {"endDate", "2024-05-02"}, {"startAt", 0}}, may2,
       may3 - 1, "2024-05-02", "2024-05-02", 1},
      {"nothing there", {{"startDate", "2023-01-01"}, {"endDate", "2023-01-01"}}, local_ms(2023, 1, 1, 0),
       local_ms(2023, 1, 2, 0) - 1, "2023-01-01", "2023-01-01", 0},
  };
  for (const auto& c : cases) {
    auto answer = stats(c.query);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ((*answer)["startAt"], c.start_at) << c.name;
    EXPECT_EQ((*answer)["endAt"], c.end_at) << c.name;
    EXPECT_EQ((*answer)["startDate"], c.start_date) << c.name;
    EXPECT_EQ((*answer)["endDate"], c.end_date) << c.name;
    EXPECT_EQ((*answer)["requestCount"], c.requests) << c.name;
  }

  auto empty = stats({{"startDate", "2023-01-01"}, {"endDate", "2023-01-01"}});
  ASSERT_TRUE(empty.ok());
  // An empty range gives empty lists, not nulls, so callers can iterate over them without a check.
  EXPECT_EQ(jsonx::dump((*empty)["days"]) + jsonx::dump((*empty)["byAgent"]) + jsonx::dump((*empty)["byChannel"]),
            "[][][]");
  EXPECT_EQ((*empty)["totalTokens"], 0);
  EXPECT_EQ((*empty)["bucket"], "day");
}

TEST_F(TokenStats, BadDatesBucketsAndQueriesFail) {
  const std::string invalid = "Date format must be YYYY-MM-DD.";
  struct Case {
    json query;
    std::string error;
  };
  // A lone instant does not form a range, so the missing dates are what gets reported. Months and
  // days need two digits, and the day must exist in its month. Unlike dates, the bucket is not
  // trimmed and must match in case. Its error repeats the text as given, hence the two spaces
  // before "day".
  const Case cases[] = {
      {json::object(), invalid},
      {{{"startAt", 0}}, invalid},
      {{{"startDate", "2024/05/01"}, {"endDate", "2024-05-01"}}, invalid},
      {{{"startDate", "2024-05-01"}, {"endDate", "2023-02-30"}}, invalid},
      {{{"startDate", "2024-5-1"}, {"endDate", "2024-05-01"}}, invalid},
      {{{"startDate", "2024-05-01"}, {"endDate", "2024-05-01"}, {"bucket", "Day"}}, "Invalid stats bucket: Day"},
      {{{"startDate", "2024-05-01"}, {"endDate", "2024-05-01"}, {"bucket", " day"}}, "Invalid stats bucket:  day"},
  };
  for (const auto& c : cases) {
    auto answer = stats(c.query);
    ASSERT_FALSE(answer.ok()) << c.query.dump();
    EXPECT_EQ(answer.error(), c.error) << c.query.dump();
  }
  EXPECT_TRUE(stats({{"startDate", "2024-05-01"}, {"endDate", "2024-05-01"}, {"bucket", nullptr}}).ok());

  // The reader refuses what the argument must not be; the body does not run.
  for (const json& query : {json{{"startAt", 1.5}, {"endAt", 2}}, json{{"startDate", 20240501}}, json("x")}) {
    EXPECT_FALSE(stats(query).ok()) << query.dump();
  }
}

TEST_F(TokenStats, ChineseInterfaceNamesTheLocalChatDeletedAgentsAndErrors) {
  set_setting("ui.language", "zh-CN");
  auto answer = stats({{"startDate", "2024-05-01"}, {"endDate", "2024-05-02"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Groups are ordered by tokens, 165, 30 and 2, which puts the deleted agent at index 2.
  EXPECT_EQ((*answer)["byAgent"][2]["agentName"], "已删除智能体");
  // The largest channel group is r2, stored as "Local", so the label shown follows the interface
  // language and not the stored name.
  EXPECT_EQ((*answer)["byChannel"][0]["channelName"], "本地");
  EXPECT_EQ((*answer)["byChannel"][1]["channelName"], "飞书");
  EXPECT_EQ((*answer)["byChannel"][2]["channelName"], "本地");

  auto bad = stats({{"startDate", "x"}, {"endDate", "2024-05-01"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "日期格式必须是 YYYY-MM-DD");
}

TEST(LocalDates, MidnightInsideATransitionIsRefused) {
  // Spring forward at 00:00 on the second Sunday of March (2024-03-10: no
  // midnight), fall back at 01:00 on the first Sunday of November
  // (2024-11-03: midnight twice).
  ScopedTimeZone zone("AAA3BBB,M3.2.0/0,M11.1.0/1");
  const std::string failed = "Could not parse the date in the local time zone.";
  // On March 10 the clock jumps from 00:00 to 01:00. On November 3 it goes from 01:00 back to
  // 00:00. Neither day has one definite midnight, so the helper returns an error instead of
  // choosing an instant.
  for (auto date : {stats::CalendarDate{2024, 3, 10}, stats::CalendarDate{2024, 11, 3}}) {
    auto start = stats::local_day_start_ms(date, false);
    ASSERT_FALSE(start.ok()) << date.month << "-" << date.day;
    EXPECT_EQ(start.error(), failed);
  }
  auto before = stats::local_day_start_ms({2024, 3, 9}, false);
  auto after = stats::local_day_start_ms({2024, 3, 11}, false);
  ASSERT_TRUE(before.ok() && after.ok());
  // Standard time in this zone is three hours behind UTC, so local midnight is 03:00 UTC.
  EXPECT_EQ(*before, utc_ms(2024, 3, 9, 3));
  EXPECT_EQ(*after, utc_ms(2024, 3, 11, 2));  // summer time: two hours behind UTC
  // One millisecond before March 11 is still March 10. An instant inside that day can be named
  // even though the day's start cannot be computed.
  EXPECT_EQ(stats::local_date_text(*after - 1, false).value_or(""), "2024-03-10");
  EXPECT_FALSE(stats::local_date_text(INT64_MAX, false).ok());
  EXPECT_FALSE(stats::local_day_start_ms({10001, 1, 1}, false).ok());
}

TEST(LocalDates, ParsesOnlyRealDatesWrittenInFull) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leap years follow the Gregorian rule: 1900 is divisible by 100 but not by 400 and has no
  // February 29, while 2000 has one. "+024-04-01" has the right length, but a sign is not accepted
  // as a digit.
  const Case cases[] = {{"2024-02-29", true}, {"2023-02-29", false}, {"1900-02-29", false}, {"2000-02-29", true},
                        {"2024-12-31", true}, {"2024-13-01", false}, {"2024-00-10", false}, {"2024-04-31", false},
                        {"2024-4-01", false}, {"2024-04-01x", false}, {"+024-04-01", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(stats::parse_date(c.text).has_value(), c.ok) << c.text;
  auto next = stats::next_day({2024, 12, 31});
  // Packing the date into one number checks all three fields at once: 2025 * 10000 + 1 * 100 + 1 =
  // 20250101. December 31 has to carry into both the month and the year.
  EXPECT_EQ(next.year * 10000 + next.month * 100 + next.day, 20250101);
  next = stats::next_day({2024, 2, 28});
  EXPECT_EQ(next.month * 100 + next.day, 229);
}

}  // namespace
