// The recent window, the estimate and the context status, as tables of
// sessions shaped to sit on each threshold.
#include <gtest/gtest.h>

#include "context/status.h"
#include "context/summary.h"
#include "context/window.h"
#include "context_fixture.h"

namespace {

using context_test::ContextDb;
using context_test::repeat;

// Builds messages in memory, without a database. Each creation time equals its index, so a covered
// time of 2 means m2.
std::vector<history::ChatMessage> sized(const std::vector<size_t>& sizes) {
  std::vector<history::ChatMessage> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    history::ChatMessage m;
    m.id = "m" + std::to_string(i);
    m.role = "user";
    m.content = std::string(sizes[i], 'x');
    m.created_at = static_cast<int64_t>(i);
    out.push_back(m);
  }
  return out;
}

// The newest eight are kept whatever their size. Older ones join one at a time while the sum stays
// within the budget, up to twenty messages. The table brackets the budget: 11 messages of 2000
// make 22000 and fit, while 21990 plus 20 makes 22010 and does not.
TEST(RecentWindow, KeepsTheNewestEightThenFillsTheBudgetUpToTwenty) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // oldest first
    size_t window;
  };
  // Oldest first: twelve empty, the 10th newest empty, the 9th newest 20
  // characters, the newest eight 21990 together.
  std::vector<size_t> tight = repeat(12, 0);
  tight.insert(tight.end(), {0, 20});
  const auto newest = repeat(8, 21990 / 8);
  tight.insert(tight.end(), newest.begin(), newest.end());
  // The division gives 2748 characters each and drops 6, so the last message takes them to bring
  // the eight to exactly 21990.
  tight.back() += 21990 % 8;
  const std::vector<Case> cases{
      {"no messages", {}, 0},
      {"eight or fewer are all kept", repeat(8, 50000), 8},
      {"thirty short messages: the newest twenty", repeat(30, 10), 20},
      {"the newest eight alone exceed the budget", repeat(12, 3000), 8},
      {"the ninth would pass the budget: the walk stops even before an empty tenth", tight, 8},
      {"sum exactly at the budget still fits", repeat(11, 2000), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = sized(c.sizes);
    EXPECT_EQ(context::recent_window_size(messages), c.window);
    // The window and the older messages split the list with no overlap, so their counts add up to
    // its size.
    EXPECT_EQ(context::count_messages_before_recent_window(messages), c.sizes.size() - c.window);
  }
}

TEST(RecentWindow, PendingMessagesAreTheOlderOnesAfterTheCoveredPoint) {
  auto messages = sized(repeat(10, 1));
  // The 6 limits the choice to m0 to m5, those before the window, and the covered time 2 removes
  // m0 to m2.
  auto pending = context::select_pending_messages(messages, 6, 2);
  ASSERT_EQ(pending.size(), 3u) << "a message at the covered point is covered";
  EXPECT_EQ(pending.front().id, "m3");
  EXPECT_EQ(pending.back().id, "m5");
}

TEST(RecentWindow, PercentRoundsHalfAwayFromZeroAndIsNotCapped) {
  // With a trigger of 36000 one percent is 360 characters. So 180 is exactly half a percent and
  // rounds up to 1, 179 rounds down to 0, and 32220 is 89.5 and becomes 90.
  const std::vector<std::pair<int64_t, int64_t>> table{
      {0, 0}, {179, 0}, {180, 1}, {32219, 89}, {32220, 90}, {45000, 125}};
  for (auto [chars, percent] : table) EXPECT_EQ(context::percent_of_trigger(chars), percent) << chars;
}

class ContextStatus : public ContextDb {
 protected:
  json status(const std::string& session_id) {
    testdb::Commands commands(db);
    auto answer = commands.call("get_session_context_status", {{"sessionId", session_id}});
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : json();
  }
};

// Computes each figure twice, once through the shortened read and once from the full dialogue, and
// requires equal results. A change to the window or pending rules has to reach both paths.
TEST_F(ContextStatus, FiguresFromTheNewestMessagesMatchTheWholeDialogue) {
  // The check before and after every reply reads only the newest messages;
  // these sessions sit where that shortcut could differ from a walk over all
  // of them: around 8, 20 and 24 messages, a window cut by the budget, ties
  // in time, system messages in between, and covered points on either side
  // of the window's edge.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::optional<size_t> covered;  // index of the last covered message
  };
  std::vector<size_t> cut = repeat(30, 10);
  cut[20] = 15000;  // the budget stops the window at the 10th newest
  const std::vector<Case> cases{
      {"empty", {}, std::nullopt},
      {"eight", repeat(8, 5), std::nullopt},
      {"nine", repeat(9, 5), std::nullopt},
      {"twenty", repeat(20, 5), 3},
      {"twenty-four", repeat(24, 7), 10},
      {"twenty-five", repeat(25, 7), 4},
      {"long", repeat(70, 300), 30},
      {"covered inside the window", repeat(40, 10), 35},
      {"window cut by the budget", cut, 12},
      {"large texts", repeat(30, 5000), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own session, so messages and summaries of earlier rows cannot enter its
    // figures.
    const std::string id = db.add_session(agent);
    // Pairs share a millisecond, and a system message (not dialogue) sits
    // among them.
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ids.push_back(db.add_message(id, i % 2 == 0 ? "user" : "assistant", std::string(c.sizes[i], 'x'),
                                   1000 + static_cast<int64_t>(i / 2)));
      // Shares the millisecond of messages 4 and 5. Its 900 characters would shift the estimate,
      // and its row the counts, if a query forgot to leave system messages out.
      if (i == 5) db.add_message(id, "system", std::string(900, 's'), 1002);
    }
    std::optional<context::SessionContextSummary> summary;
    if (c.covered) {
      // Halving the index repeats the time given to that message above. With index 10 covered the
      // time is 1005, which message 11 shares, so the covered point falls inside a pair.
      add_summary(id, "earlier", ids[*c.covered], 1000 + static_cast<int64_t>(*c.covered / 2), 3);
      // The lock taken here is a temporary that ends with the statement, so the one below can be
      // taken.
      summary = context::summary::load_session_summary(*db.state().db.lock().value(), id).value();
    }

    auto conn = db.state().db.lock();
    auto figures = context::measure_window(*conn.value(), id, summary);
    auto all = context::load_dialogue_messages(*conn.value(), id);
    ASSERT_TRUE(figures.ok()) << figures.error();
    ASSERT_TRUE(all.ok()) << all.error();
    // The reference side: the plain functions applied to the whole dialogue.
    const size_t older = context::count_messages_before_recent_window(all.value());
    EXPECT_EQ(figures->total, static_cast<int64_t>(all->size()));
    EXPECT_EQ(figures->recent, static_cast<int64_t>(context::recent_window_size(all.value())));
    EXPECT_EQ(figures->pending, static_cast<int64_t>(context::select_pending_messages(
                                                         all.value(), older, context::covered_point(summary))
                                                         .size()));
    EXPECT_EQ(figures->estimated_chars, context::estimate_prompt_chars(all.value(), summary));
    // The estimate can also be read without the other figures, and both ways must agree.
    auto estimate = context::estimate_newest_chars(*conn.value(), id, summary);
    ASSERT_TRUE(estimate.ok()) << estimate.error();
    EXPECT_EQ(estimate.value(), figures->estimated_chars);

    // What a summary run reads gives it the same window and pending messages
    // as the whole dialogue, without what the summary already covers.
    auto candidates = context::load_summary_candidates(*conn.value(), id, context::covered_point(summary));
    ASSERT_TRUE(candidates.ok()) << candidates.error();
    // Recounts the window for the list it is given, since the two lists can differ in length and
    // an index from one would not fit the other. Comparing ids shows that the same messages were
    // chosen, not just as many.
    const auto pending_of = [&](const std::vector<context::ChatMessage>& messages) {
      std::vector<std::string> ids_out;
      for (const auto& m : context::select_pending_messages(
               messages, context::count_messages_before_recent_window(messages), context::covered_point(summary))) {
        ids_out.push_back(m.id);
      }
      return ids_out;
    };
    EXPECT_EQ(pending_of(candidates.value()), pending_of(all.value()));
    EXPECT_EQ(context::recent_window_size(candidates.value()), context::recent_window_size(all.value()));
    // Applies to the rows covered up to 30 and 35. There the candidates must really be fewer than
    // the whole dialogue; otherwise the equal results above would also hold for a read that leaves
    // nothing out.
    if (c.covered && *c.covered > 24) {
      EXPECT_LT(candidates->size(), all->size());
    }
  }
}

TEST_F(ContextStatus, ANewSessionAnswersZerosAndNullSummary) {
  testdb::Commands commands(db);
  auto summary = commands.call("get_session_context_summary", {{"sessionId", session}});
  ASSERT_TRUE(summary.ok()) << summary.error();
  // No summary is a successful answer of JSON null, not an error.
  EXPECT_TRUE(summary->is_null());
  EXPECT_EQ(jsonx::dump(status(session)),
            R"({"sessionId":")" + session +
                R"(","estimatedPromptChars":0,"triggerChars":36000,"percent":0,"totalMessages":0,)"
                R"("recentMessageCount":0,"pendingCompressMessages":0,"compressedMessages":0,"summaryChars":0,)"
                R"("willCompress":false,"nearLimit":false,"reason":"Message count has not reached the )"
                R"(auto-compression threshold (current 0, minimum 18)."})");
  EXPECT_EQ(status("session_unknown")["totalMessages"], 0) << "the id is not looked up";
}

// The checks run in a fixed order: at least 18 messages, then at least 6 pending, then the usage
// levels, with the count of 60 as a fallback. The first one that decides supplies the sentence, so
// ten messages at 100 % still report the message count.
TEST_F(ContextStatus, EachThresholdGivesItsFiguresAndSentence) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int covered_index;  // -1: no summary; else the summary covers messages up to this one
    size_t summary_chars;
    // The estimate is the summary's length plus at most the newest 24 messages, covered or not.
    // Thirty messages of 1000 with a summary of 1200 give 25200, and thirty of 10 with a summary
    // of 7 give 247.
    int64_t estimate, percent, recent, pending;
    bool will_compress, near_limit;
    std::string reason;
  };
  // The twelve newest sum to 21600, and a thirteenth of 1200 would make 22800, past the window's
  // budget. That leaves exactly 6 pending, the minimum. The total of 28800 is 80 % of 36000.
  std::vector<size_t> after_reply = repeat(6, 1200);
  after_reply.insert(after_reply.end(), 12, 1800);
  // Again twelve fit, at 21600, and 6 are pending. The total of 32400 is exactly 90 %, which
  // already selects the stronger sentence.
  std::vector<size_t> before_reply = repeat(18, 1800);
  // In the first row 40000 characters would be 111 % of the trigger, but the status reports 100.
  // The cap belongs to the status, as percent_of_trigger itself returns values above 100.
  const std::vector<Case> cases{
      {"40000 characters are 100 %", repeat(10, 4000), -1, 0, 40000, 100, 8, 2, false, true,
       "Message count has not reached the auto-compression threshold (current 10, minimum 18)."},
      {"30 messages, 8 pending, 70 %: safe but near the limit", repeat(30, 1000), 1, 1200, 25200, 70, 20, 8, false,
       true, "Context is still within the safe range."},
      {"18 messages, 6 pending, 80 %: after this reply", after_reply, -1, 0, 28800, 80, 12, 6, true, true,
       "Context usage is above 75%; it will be compressed after this reply."},
      {"90 %: before the next reply", before_reply, -1, 0, 32400, 90, 12, 6, true, true,
       "Context usage is above 90%; it will be compressed before the next reply."},
      {"60 messages at 20 %: the message-count fallback", repeat(60, 300), -1, 0, 7200, 20, 20, 40, true, false,
       "Message count reached the 60-message fallback threshold; it will be compressed after this reply."},
      {"20 short messages are all recent", repeat(20, 5), -1, 0, 100, 0, 20, 0, false, false,
       "Not enough older messages are pending compression (current 0, minimum 6)."},
      {"a summary covering every older message leaves none pending", repeat(30, 10), 29, 7, 247, 1, 20, 0, false,
       false, "Not enough older messages are pending compression (current 0, minimum 6)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = db.add_session(agent);
    auto ids = add_dialogue(s, c.sizes);
    db.add_message(s, "system", std::string(5000, 's'), 5000);  // never counted
    if (c.covered_index >= 0) {
      // The covered time has to match the one add_dialogue gave that message, 1000 plus its index.
      // The merged count of 4 is deliberately unrelated to the index.
      add_summary(s, std::string(c.summary_chars, 'S'), ids[c.covered_index], 1000 + c.covered_index, 4);
    }

    json got = status(s);

    EXPECT_EQ(got["totalMessages"], c.sizes.size());
    EXPECT_EQ(got["estimatedPromptChars"], c.estimate);
    EXPECT_EQ(got["percent"], c.percent);
    EXPECT_EQ(got["recentMessageCount"], c.recent);
    EXPECT_EQ(got["pendingCompressMessages"], c.pending);
    // The stored count of 4 is reported as it is. In the row covered up to index 1 only two
    // messages lie at or before that point, so a recount would give 2.
    EXPECT_EQ(got["compressedMessages"], c.covered_index >= 0 ? 4 : 0);
    EXPECT_EQ(got["summaryChars"], c.summary_chars);
    EXPECT_EQ(got["willCompress"], c.will_compress);
    EXPECT_EQ(got["nearLimit"], c.near_limit);
    EXPECT_EQ(got["reason"], c.reason);
  }
}

TEST_F(ContextStatus, OnlyTheSentenceFollowsTheLanguage) {
  add_dialogue(session, repeat(18, 1800));
  json en = status(session);
  db.set_language("zh-CN");
  json zh = status(session);
  EXPECT_EQ(zh["reason"], "上下文占用已超过 90%，下次回复前会先压缩");
  // With the sentence made equal, comparing the whole objects shows that no other field changes
  // with the language.
  zh["reason"] = en["reason"];
  EXPECT_EQ(zh, en);
}

}  // namespace
