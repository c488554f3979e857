// The initial session payload and paging back through older messages, via
// the real dispatcher: the newest ten, whether more exist, every message
// seen exactly once (also when creation times tie at a page boundary), the
// limits, and the summary and status the payload embeds.
#include <gtest/gtest.h>

#include "context_fixture.h"

namespace {

using context_test::ContextDb;

// Sends the two paging commands as JSON and walks a session back page by page. A page lists its
// messages oldest first, and the creation time of its first message is the cursor for the next,
// older page.
class Paging : public ContextDb {
 protected:
  Result<json> call(const std::string& name, const json& args) {
    testdb::Commands commands(db);
    return commands.call(name, args);
  }

  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
  // failure the test continues with a null value.
  json payload(const std::string& session_id) {
    auto answer = call("get_initial_session_payload", {{"sessionId", session_id}});
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : json();
  }

  // A null limit leaves the key out of the arguments altogether, which is how the tests reach the
  // default page size.
  json before(const std::string& session_id, int64_t created_at, json limit = nullptr) {
    json args = {{"sessionId", session_id}, {"beforeCreatedAt", created_at}};
    if (!limit.is_null()) args["limit"] = limit;
    auto answer = call("list_messages_before", args);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : json();
  }

  static std::vector<std::string> ids_of(const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["id"]);
    return out;
  }

  /// Opens the session and pages back to its start, `limit` at a time.
  std::vector<std::string> read_all(const std::string& session_id, json limit) {
    json first = payload(session_id);
    std::vector<std::string> seen = ids_of(first["messages"]);
    bool more = first["hasMoreMessages"];
    // The guard ends the walk after 100 pages, so a hasMore that stays true fails the comparison
    // instead of hanging the test.
    for (int guard = 0; more && guard < 100; ++guard) {
      json page = before(session_id, first["messages"].empty() ? 0 : first["messages"][0]["createdAt"].get<int64_t>(),
                         limit);
      auto older = ids_of(page["messages"]);
      // Older pages go in front, so the result is oldest first. Comparing it with the ids in
      // creation order catches a skipped, repeated or misplaced message at once.
      seen.insert(seen.begin(), older.begin(), older.end());
      more = page["hasMore"];
      first = page;
    }
    return seen;
  }
};

TEST_F(Paging, TheNewestTenThenTheRestExactlyOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(db.add_message(session, "user", "m" + std::to_string(i), 100 + i));
  json ten = payload(session);
  EXPECT_EQ(ids_of(ten["messages"]), ids);
  EXPECT_EQ(ten["hasMoreMessages"], false);

  // Inserted last but created at 50, before the others, so the page must be ordered by creation
  // time and not by insertion.
  ids.insert(ids.begin(), db.add_message(session, "user", "oldest", 50));
  json eleven = payload(session);
  EXPECT_EQ(ids_of(eleven["messages"]), std::vector<std::string>(ids.begin() + 1, ids.end()));
  EXPECT_EQ(eleven["hasMoreMessages"], true);

  // The cursor is 100, the time of the oldest message shown. The bound is strict, so only the
  // message at 50 comes back.
  json rest = before(session, eleven["messages"][0]["createdAt"]);
  EXPECT_EQ(ids_of(rest["messages"]), std::vector<std::string>{ids[0]});
  EXPECT_EQ(rest["hasMore"], false);
  EXPECT_EQ(rest.begin().key(), "messages");
  EXPECT_EQ(read_all(session, nullptr), ids);
}

TEST_F(Paging, MessagesSharingATimeAcrossABoundaryAreNeitherSkippedNorRepeated) {
  // Four messages of one millisecond straddle the first boundary, and pairs
  // straddle the pages of two.
  std::vector<std::string> ids;
  const std::vector<int64_t> times{10, 20, 20, 30, 30, 50, 50, 50, 50, 60, 70, 80, 90, 95, 96, 97, 98};
  for (size_t i = 0; i < times.size(); ++i) ids.push_back(db.add_message(session, "user", "t", times[i]));

  // Eight messages are newer than 50, so the newest ten would end in the middle of the four at 50.
  // The next request asks for times strictly below 50 and could not reach the two left behind, so
  // the page grows to 12.
  json first = payload(session);
  EXPECT_EQ(first["messages"].size(), 12u) << "the two older ones at 50 join the newest ten";
  EXPECT_EQ(first["messages"][0]["createdAt"], 50);

  // Five messages remain, at 10, 20, 20, 30 and 30. With limit 1 the first older page must still
  // carry both at 30; with limit 3 it takes both at 30 and both at 20, leaving 10 for the last
  // page.
  for (json limit : {json(nullptr), json(1), json(2), json(3)}) {
    SCOPED_TRACE(limit.dump());
    EXPECT_EQ(read_all(session, limit), ids);
  }
}

TEST_F(Paging, LimitsAndBoundaries) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(db.add_message(session, "user", "m", 1000 + i));
  struct Case {
    const char* name;
    int64_t before;
    json limit;
    size_t count;
    bool has_more;
  };
  // The messages lie at 1000 to 1029 and the bound excludes its own time. Before 1029 there are 29
  // messages, so limit 500 returns them all with none left, and before 1000 there are none.
  const std::vector<Case> cases{
      {"no limit: ten", 5000, nullptr, 10, true},
      {"limit 0 is one", 1029, 0, 1, true},
      {"limit 500 takes what there is", 1029, 500, 29, false},
      {"a time after every message: the newest", 99999, 3, 3, true},
      {"at the oldest message: nothing", 1000, 5, 0, false},
      {"before every message: nothing", -5, 5, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json page = before(session, c.before, c.limit);
    EXPECT_EQ(page["messages"].size(), c.count);
    EXPECT_EQ(page["hasMore"], c.has_more);
    // back() needs a non-empty page. It is the newest message there, so checking it bounds the
    // rest.
    if (c.count > 0) {
      EXPECT_LT(page["messages"].back()["createdAt"].get<int64_t>(), c.before);
    }
  }

  auto negative = call("list_messages_before", {{"sessionId", session}, {"beforeCreatedAt", 1}, {"limit", -1}});
  EXPECT_FALSE(negative.ok()) << "a negative limit is refused before any database work";
  // A time sent as a string is refused, not converted to a number.
  auto text_time = call("list_messages_before", {{"sessionId", session}, {"beforeCreatedAt", "1"}});
  EXPECT_FALSE(text_time.ok());
}

TEST_F(Paging, ThePayloadCarriesSummaryStatusAndExtrasInOrder) {
  auto ids = add_dialogue(session, context_test::repeat(12, 3));
  add_summary(session, "So far", ids[1], 1001, 2);
  // The step belongs to ids[11], the newest message, so it must show up on the last entry of the
  // page.
  db.exec("INSERT INTO message_run_steps (id, session_id, message_id, request_id, phase, label, status, started_at, "
          "sequence, created_at, updated_at) VALUES ('step_1', ?1, ?2, 'r1', 'responding', 'Generating reply', "
          "'success', 1, 1, 1, 1)",
          session, ids[11]);

  json got = payload(session);

  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "summary", "status", "hasMoreMessages"}));
  EXPECT_EQ(got["messages"].size(), 10u);
  EXPECT_EQ(got["messages"].back()["runSteps"].size(), 1u);
  // Comparing the dumped text fixes the field names and their order as well as the values.
  EXPECT_EQ(jsonx::dump(got["summary"]), R"({"sessionId":")" + session +
                                             R"(","summary":"So far","coveredUntilMessageId":")" + ids[1] +
                                             R"(","coveredUntilCreatedAt":1001,"sourceMessageCount":2,"updatedAt":1})");
  // The status counts all 12 dialogue messages although the page holds ten. The compressed count
  // is the 2 stored with the summary.
  EXPECT_EQ(got["status"]["totalMessages"], 12);
  EXPECT_EQ(got["status"]["compressedMessages"], 2);
  EXPECT_EQ(got["hasMoreMessages"], true);

  // The added space makes this an unknown id. The answer is a success with an empty array and a
  // null summary, not an error.
  json unknown = payload(session + " ");
  EXPECT_EQ(jsonx::dump(unknown["messages"]), "[]") << "the id is used as sent";
  EXPECT_TRUE(unknown["summary"].is_null());
  EXPECT_EQ(unknown["status"]["totalMessages"], 0);
  EXPECT_EQ(unknown["hasMoreMessages"], false);
}

}  // namespace
