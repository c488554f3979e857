// The generation registry: marks, tokens, early cancels and cleanup.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/generation_registry.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "sessions/session_db.h"

namespace {

using chat::GenerationRegistration;
using chat::GenerationRegistry;

// Checks the generation registry through a fixture whose clock is the atomic `now`, so a cancel
// mark ages by adding milliseconds instead of sleeping. Tests register an id to get a token,
// cancel by id, then look at both answers: the token's own flag and the mark that check_cancelled
// reads. Later tests use GenerationRegistration, which ties an entry to a scope, and the last goes
// through the command to the process-wide registry. The clock hook captures the fixture, so
// TearDown has to clear it before `now` is gone.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_clock_for_testing([this] { return now.load(); });
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  bool cancelled(const std::string& id) {
    // A failed check counts as a test failure and reads as not cancelled; the && keeps value()
    // from being called on an error.
    auto answer = registry.check_cancelled(id);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && answer.value();
  }

  std::atomic<int64_t> now{1'000'000};
  // Marks are kept for 60,000 ms: one aged 59,000 still counts, one aged 60,001 does not.
  GenerationRegistry registry{60'000};
};

TEST_F(Registry, CancelReachesTheRunningRequestAndWakesItsWaiter) {
  auto token = registry.register_generation("req-1").take_value();
  EXPECT_FALSE(cancelled("req-1"));

  // The thread may begin to wait before or after the cancel; either way wait_for must answer true,
  // not run out its 30 seconds.
  std::thread waiter([&] { EXPECT_TRUE(token->wait_for(std::chrono::seconds(30))); });
  ASSERT_TRUE(registry.cancel("req-1").ok());
  waiter.join();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_TRUE(cancelled("req-1"));
  ASSERT_TRUE(registry.cancel("req-1").ok());  // twice is once
  EXPECT_TRUE(cancelled("req-1"));

  ASSERT_TRUE(registry.unregister_generation("req-1").ok());
  EXPECT_FALSE(cancelled("req-1"));
}

TEST_F(Registry, IdsAreExactTexts) {
  auto token = registry.register_generation("Req").take_value();
  // Both cancels succeed although no such id is registered; they only leave marks that "Req" must
  // not pick up.
  ASSERT_TRUE(registry.cancel("req").ok());
  ASSERT_TRUE(registry.cancel(" Req").ok());
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_FALSE(cancelled("Req"));
}

TEST_F(Registry, ACancelBeforeRegistrationIsKeptForAWhile) {
  ASSERT_TRUE(registry.cancel("early").ok());
  EXPECT_TRUE(cancelled("early"));
  now += 59'000;
  auto token = registry.register_generation("early").take_value();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_TRUE(cancelled("early"));

  // Past the keep time the mark is stale: a reused id starts clean.
  ASSERT_TRUE(registry.cancel("stale").ok());
  now += 60'001;
  auto fresh = registry.register_generation("stale").take_value();
  EXPECT_FALSE(fresh->is_cancelled());
  EXPECT_FALSE(cancelled("stale"));
}

TEST_F(Registry, RegisteringAgainStartsANewUncancelledRequest) {
  auto first = registry.register_generation("again").take_value();
  ASSERT_TRUE(registry.cancel("again").ok());
  now += 120'000;  // the earlier run is long over, its mark stale
  auto second = registry.register_generation("again").take_value();
  // `first` still holds the old token, so the two addresses can differ only if a new token was
  // made.
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_FALSE(cancelled("again"));
}

TEST_F(Registry, ARegistrationLeavesNoEntryHoweverTheRequestEnds) {
  // The registration is a local, so both the failing and the normal return destroy it after the
  // cancel has left its mark.
  auto run = [&](bool fails) -> Status {
    auto registration = TRY(GenerationRegistration::open("scoped", registry));
    EXPECT_FALSE(registration.token()->is_cancelled());
    (void)registry.cancel("scoped");
    if (fails) return fail("model exploded");
    return {};
  };
  EXPECT_FALSE(run(true).ok());
  // The clock has not moved since the cancel, so the mark was removed and did not merely expire.
  EXPECT_FALSE(cancelled("scoped"));
  auto after_failure = registry.register_generation("scoped").take_value();
  EXPECT_FALSE(after_failure->is_cancelled());
  ASSERT_TRUE(registry.unregister_generation("scoped").ok());

  EXPECT_TRUE(run(false).ok());
  EXPECT_FALSE(cancelled("scoped"));
}

TEST_F(Registry, AFinishedRequestDoesNotRemoveANewerOneWithItsId) {
  // The optional lets the older registration end while the newer one lives. If its end removed the
  // entry by id alone, the cancel below would find no token to reach.
  std::optional<GenerationRegistration> older(GenerationRegistration::open("shared", registry).take_value());
  auto newer = GenerationRegistration::open("shared", registry).take_value();
  older.reset();
  ASSERT_TRUE(registry.cancel("shared").ok());
  EXPECT_TRUE(newer.token()->is_cancelled());
}

TEST_F(Registry, PoisonedLocksAnswerTheirText) {
  GenerationRegistry marks_broken;
  marks_broken.poison_marks_for_testing();
  EXPECT_EQ(marks_broken.cancel("x").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(marks_broken.check_cancelled("x").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(marks_broken.register_generation("x").error(), "poisoned lock: another task failed inside");

  GenerationRegistry tokens_broken;
  tokens_broken.poison_tokens_for_testing();
  // Cancel writes the mark before it takes the token lock, so it can return an error and still
  // have an effect.
  EXPECT_EQ(tokens_broken.cancel("y").error(), "poisoned lock: another task failed inside");
  // The mark set before the token lock failed stays.
  EXPECT_TRUE(tokens_broken.check_cancelled("y").value());
  EXPECT_EQ(tokens_broken.unregister_generation("y").error(), "poisoned lock: another task failed inside");
}

TEST(CancelGenerationCommand, MarksTheProcessWideRegistry) {
  testdb::SessionDb db;
  testdb::Commands commands(db);
  // The process-wide registry outlives this test, so a fresh id keeps its mark away from other
  // tests.
  std::string id = "request_" + ids::new_uuid();
  auto answer = commands.call("cancel_generation", {{"requestId", id}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_TRUE(chat::stream::check_cancelled(id).value());

  // Opened without a registry argument, this uses the process-wide one and inherits the command's
  // early cancel.
  auto registration = GenerationRegistration::open(id).take_value();
  EXPECT_TRUE(registration.token()->is_cancelled());
  EXPECT_FALSE(commands.call("cancel_generation", json::object()).ok());
}

}  // namespace
