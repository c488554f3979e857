// The inbound pipeline end to end against the fake provider: a message
// becomes a bound session turn with a stored reply, an outbound record and
// its events; duplicates, blocked and refused messages leave what they
// should; messages of one conversation are answered strictly in turn.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "channels/turn_queue.h"
#include "fakes/fake_provider.h"
#include "platform/net_address.h"

#include "channels_fixture.h"

namespace channels_test {
namespace {

using Pipeline = ChannelsDb;

TEST_F(Pipeline, MessageBecomesABoundSessionTurnWithItsReplyRecorded) {
  reply_with("Hello Ann!");
  auto channel = open_channel();

  auto result = process(message(channel, "  hi there  "));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "success");
  EXPECT_EQ(result->replyContent, "Hello Ann!");
  EXPECT_FALSE(result->reason.has_value());
  ASSERT_TRUE(result->sessionId && result->outboundMessageId);
  const auto& session = *result->sessionId;

  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", session), "QQ \u00B7 Ann");
  EXPECT_EQ(db.text("SELECT agent_id FROM sessions WHERE id = ?1", session), agent);
  EXPECT_EQ(db.text("SELECT session_id FROM channel_bindings WHERE external_conversation_id = 'conv-1'"), session);
  EXPECT_EQ(db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'", session), "hi there");
  EXPECT_EQ(db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'assistant'", session),
            "Hello Ann!");

  // The inbound row is linked to the stored user message, the outbound row
  // to the stored reply.
  EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE id = ?1", result->inboundMessageId), "success");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages cm JOIN messages m ON m.id = cm.message_id "
                     "WHERE cm.id = ?1 AND m.role = 'user'",
                     result->inboundMessageId),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages cm JOIN messages m ON m.id = cm.message_id "
                     "WHERE cm.id = ?1 AND m.role = 'assistant' AND cm.direction = 'outbound' AND "
                     "cm.sender_name = 'Veltrin' AND cm.sender_id IS NULL AND cm.status = 'success'",
                     *result->outboundMessageId),
            1);

  EXPECT_EQ(event_outline(), (std::vector<std::string>{"inbound:received", "inbound:success", "outbound:success"}));
  auto last = shell->events_named("channel_message_event").back().payload;
  EXPECT_EQ(last["sessionId"], session);
  EXPECT_EQ(last["inboundMessageId"], result->inboundMessageId);
  EXPECT_EQ(last["outboundMessageId"], *result->outboundMessageId);
  EXPECT_EQ(last["externalConversationId"], "conv-1");
  EXPECT_EQ(last["channelType"], "qq");
  EXPECT_EQ(last["contentPreview"], "Hello Ann!");
  // No step of a successful turn has an error to report, the reply included.
  for (const auto& event : shell->events_named("channel_message_event")) {
    EXPECT_TRUE(event.payload["error"].is_null()) << jsonx::dump(event.payload);
  }

  // The reply was generated under a channel request id.
  auto deltas = shell->events_named("chat_delta");
  ASSERT_FALSE(deltas.empty());
  EXPECT_TRUE(text::starts_with(deltas.front().payload["requestId"].get<std::string>(), "channel_request_"));
}

// A model call that fails still stores its failure text in the session for
// the local user, but the outside user's reply must not carry it: the
// outcome is an error (the adapters then send their neutral apology) and the
// outbound row records the failure with the details.
TEST_F(Pipeline, AFailedModelCallIsRecordedAsAFailureNotSentAsAReply) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_has;
  };
  const std::string refused = fakes::FakeProvider::refused_origin() + "/v1";
  const std::vector<Case> cases = {
      {"provider unreachable", [&] { db.exec("UPDATE model_providers SET base_url = ?1", refused); },
       "Could not connect to the model provider at " + refused + "."},
      {"provider error status",
       [&] {
         db.exec("UPDATE model_providers SET base_url = ?1", fake.base_url());
         fake.on("POST", kCompletions, ScriptedResponse::text(500, R"({"error":"upstream down"})"));
       },
       "upstream down"},
  };
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto channel = open_channel();
    auto m = message(channel, "hello");
    m.externalMessageId = "ext-failure-" + std::to_string(++turn);
    auto result = process(std::move(m));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, "error");
    ASSERT_TRUE(result->reason && result->outboundMessageId);
    EXPECT_NE(result->reason->find(c.error_has), std::string::npos) << *result->reason;
    EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE id = ?1", *result->outboundMessageId), "error");
    EXPECT_EQ(db.text("SELECT content FROM channel_messages WHERE id = ?1", *result->outboundMessageId), "");
    EXPECT_EQ(db.text("SELECT error FROM channel_messages WHERE id = ?1", *result->outboundMessageId),
              *result->reason);
    EXPECT_EQ(shell->events_named("channel_message_event").back().payload["status"], "error");
  }
}

TEST_F(Pipeline, LaterMessagesOfAConversationReuseItsSessionEvenAfterTheDefaultAgentChanged) {
  reply_with("ok");
  auto channel = open_channel();
  auto first = process(message(channel, "one"));
  ASSERT_TRUE(first.ok()) << first.error();

  auto other_agent = db.add_agent("Other", kPlainCaps);
  db.exec("UPDATE channels SET default_agent_id = ?1", other_agent);
  auto second = process(message(channel, "two"));
  auto elsewhere = process(message(channel, "three", "conv-2"));

  ASSERT_TRUE(second.ok() && elsewhere.ok());
  EXPECT_EQ(second->sessionId, first->sessionId);
  EXPECT_NE(elsewhere->sessionId, first->sessionId);
  EXPECT_EQ(db.text("SELECT agent_id FROM sessions WHERE id = ?1", *elsewhere->sessionId), other_agent);
}

TEST_F(Pipeline, DuplicateExternalIdIsIgnoredWithoutRowsOrEventsEvenAcrossConversations) {
  reply_with("ok");
  auto channel = open_channel();
  auto m = message(channel, "hello");
  m.externalMessageId = "ext-1";
  auto first = process(m);
  ASSERT_TRUE(first.ok()) << first.error();
  auto events_before = shell->events_named("channel_message_event").size();

  auto again = m;
  again.externalConversationId = "conv-other";
  again.externalMessageId = "  ext-1 ";
  auto second = process(again);

  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->status, "ignored");
  EXPECT_EQ(second->replyContent, "Duplicate channel message ignored.");
  EXPECT_EQ(second->reason, "Duplicate external message ID ignored.");
  EXPECT_EQ(second->inboundMessageId, first->inboundMessageId);
  EXPECT_FALSE(second->sessionId || second->outboundMessageId);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'inbound'"), 1);
  EXPECT_EQ(shell->events_named("channel_message_event").size(), events_before);

  // Without an external id the same text is simply answered again.
  auto third = process(message(channel, "hello"));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->status, "success");
}

TEST_F(Pipeline, BlockedMessageIsRecordedWithItsReasonAndGetsNoReply) {
  auto channel = open_channel(json{{"triggerPrefix", "/ask"}, {"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}});

  auto result = process(message(channel, "hello"));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "ignored");
  EXPECT_EQ(result->replyContent, "Message did not use the trigger prefix \"/ask\", so it was ignored.");
  EXPECT_EQ(result->reason, result->replyContent);
  EXPECT_FALSE(result->sessionId || result->outboundMessageId);
  EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE id = ?1", result->inboundMessageId), "ignored");
  EXPECT_EQ(db.text("SELECT error FROM channel_messages WHERE id = ?1", result->inboundMessageId), result->reason);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_bindings"), 0);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(event_outline(), (std::vector<std::string>{"inbound:received", "inbound:ignored"}));
}

TEST_F(Pipeline, RefusedMessagesWriteNothing) {
  auto enabled = open_channel();
  auto disabled = save("wechat_personal", false, json::object());
  struct Case {
    std::string name;
    channels::ChannelMessageInput input;
    std::string error;
  };
  std::vector<Case> cases = {
      {"blank content, no attachments", message(enabled, " \n "), "Channel message cannot be empty."},
      {"unknown channel", message("channel_nope", "hi"), "Query returned no rows"},
      {"disabled channel", message(disabled, "hi"), "Enable this channel before testing the conversation."},
  };
  for (auto& c : cases) {
    auto result = process(c.input);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages"), 0);
  EXPECT_TRUE(shell->events_named("channel_message_event").empty());
}

TEST_F(Pipeline, EmptyConversationIdKeepsTheInboundRowReceivedAndFails) {
  auto channel = open_channel();
  auto result = process(message(channel, "hi", "  "));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "External conversation ID is required.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE status = 'received'"), 1);
  EXPECT_EQ(event_outline(), (std::vector<std::string>{"inbound:received"}));
}

TEST_F(Pipeline, NoAgentAtAllIsRefusedAfterTheInboundRow) {
  auto channel = open_channel();
  db.exec("DELETE FROM agents");
  auto result = process(message(channel, "hi"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Please create at least one agent first.");
}

TEST_F(Pipeline, MessagesOfOneConversationAreAnsweredOneAtATime) {
  auto channel = open_channel();
  // Slow replies: overlapping turns of one conversation would interleave
  // their user and assistant messages in the session.
  fake.on("POST", kCompletions, ScriptedResponse::sse({sse_piece("slow"), "[DONE]"}, 150ms));

  constexpr int kMessages = 4;
  std::vector<std::thread> senders;
  std::vector<Result<channels::ChannelProcessResult>> results(kMessages, fail("not run"));
  for (int i = 0; i < kMessages; ++i) {
    senders.emplace_back([&, i] { results[i] = process(message(channel, "message " + std::to_string(i))); });
  }
  for (auto& t : senders) t.join();

  for (auto& r : results) ASSERT_TRUE(r.ok()) << r.error();
  auto session = *results[0]->sessionId;
  auto rows = db.state().db.lock().value()->query_all(
      "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY created_at, rowid",
      [](const sqlite::Statement& s) { return s.column_text(0) + ":" + s.column_text(1); }, session);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u * kMessages);
  std::set<std::string> users;
  for (size_t i = 0; i < rows->size(); i += 2) {
    EXPECT_TRUE(text::starts_with((*rows)[i], "user:message ")) << (*rows)[i];
    EXPECT_EQ((*rows)[i + 1], "assistant:slow");
    users.insert((*rows)[i]);
  }
  EXPECT_EQ(users.size(), static_cast<size_t>(kMessages));
  // Each message was answered in the session it found already bound.
  for (auto& r : results) EXPECT_EQ(r->sessionId, session);
}

// A line's jobs run one at a time in the order they were queued, lines run
// side by side, and an emptied line leaves no entry behind.
TEST(TurnQueue, LinesKeepTheirOrderRunSideBySideAndAreForgottenWhenEmpty) {
  channels::runtime::TurnQueue queue(3);
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<int>> order;
  int running_in_a = 0;
  int most_running_in_a = 0;
  bool b_started = false;
  bool release_a = false;
  for (int i = 0; i < 5; ++i) {
    queue.push("ch:a", "ch", [&, i] {
      std::unique_lock guard(mutex);
      most_running_in_a = std::max(most_running_in_a, ++running_in_a);
      // The first job of line a holds until line b has run: lines do not
      // wait for each other.
      if (i == 0) changed.wait(guard, [&] { return release_a; });
      order["a"].push_back(i);
      --running_in_a;
    });
  }
  queue.push("ch:b", "ch", [&] {
    std::lock_guard guard(mutex);
    b_started = true;
    order["b"].push_back(0);
    changed.notify_all();
  });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return b_started; }));
    EXPECT_GE(queue.pending("ch"), 5u);  // a's five are queued or running
    release_a = true;
  }
  changed.notify_all();
  for (int i = 0; i < 2000 && queue.lines() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(queue.lines(), 0u);
  EXPECT_EQ(queue.pending("ch"), 0u);
  std::lock_guard guard(mutex);
  EXPECT_EQ(order["a"], (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_running_in_a, 1);
}

// Rate and cooldown are judged where the message arrives, before it is
// queued: a message still waiting for its turn counts for the cooldown as
// an answered one would, so a burst cannot slip past it.
TEST_F(Pipeline, ABurstIsHeldToTheCooldownWhileItsFirstMessageStillWaits) {
  auto channel = open_channel(json{{"rateLimitPerMinute", 0}, {"cooldownSeconds", 30}});
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  auto first = take_in(message(channel, "one"));
  ASSERT_EQ(first.intake.kind, channels::runtime::Intake::Kind::Queued) << first.intake.error;
  auto second = take_in(message(channel, "two"));
  ASSERT_EQ(second.intake.kind, channels::runtime::Intake::Kind::Settled);
  EXPECT_EQ(second.intake.result->status, "rate_limited");
  EXPECT_EQ(second.intake.result->reason, "External conversation is still within the 30-second cooldown.");
  auto elsewhere = take_in(message(channel, "three", "conv-2"));
  EXPECT_EQ(elsewhere.intake.kind, channels::runtime::Intake::Kind::Queued);

  reply_with("ok");
  fake.release_stalls();
  EXPECT_EQ(first.outcome.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(elsewhere.outcome.wait_for(60s), std::future_status::ready);
}

// A channel whose line is full refuses the next message as it is, before
// anything is stored, so its platform can send it again later.
TEST_F(Pipeline, AFullChannelRefusesTheNextMessageWithoutStoringIt) {
  auto channel = open_channel();
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  channels::runtime::set_turn_limits_for_testing(1, std::nullopt);
  auto first = take_in(message(channel, "one"));
  ASSERT_EQ(first.intake.kind, channels::runtime::Intake::Kind::Queued) << first.intake.error;
  auto refused = process(message(channel, "two", "conv-2"));
  channels::runtime::set_turn_limits_for_testing(std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many messages are waiting for a reply in this channel. Send again later.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'inbound'"), 1);

  reply_with("ok");
  fake.release_stalls();
  EXPECT_EQ(first.outcome.wait_for(60s), std::future_status::ready);
}

// A reply that outlives the turn's time limit is stopped and answered as a
// failure, so its conversation's line moves on.
TEST_F(Pipeline, AReplyPastTheTimeLimitIsStoppedAndRecordedAsFailed) {
  auto channel = open_channel();
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  channels::runtime::set_turn_limits_for_testing(std::nullopt, 300ms);
  auto result = process(message(channel, "hello"));
  channels::runtime::set_turn_limits_for_testing(std::nullopt, std::nullopt);
  fake.release_stalls();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "error");
  EXPECT_EQ(result->reason, "The reply took longer than 1 minutes and was stopped.");
  EXPECT_EQ(db.text("SELECT status || ':' || error FROM channel_messages WHERE direction = 'outbound'"),
            "error:The reply took longer than 1 minutes and was stopped.");
}

// Turns the last run left unfinished are run again at start: one never
// started, one cut short after its user message was stored (which is not
// stored twice), and one that was already started twice, which is answered
// as abandoned instead of being run a third time.
TEST_F(Pipeline, UnfinishedTurnsAreResumedOnceAtStart) {
  reply_with("resumed reply");
  auto channel = open_channel();
  const int64_t now = util::now_ms();
  auto inbound = [&](const std::string& id, const std::string& conversation) {
    db.exec("INSERT INTO channel_messages (id, channel_id, direction, sender_name, content, status, created_at) "
            "VALUES (?1, ?2, 'inbound', 'Ann', ?3, 'received', ?4)",
            id, channel, "text of " + id, now);
    db.exec("INSERT INTO channel_turns (inbound_message_id, channel_id, external_conversation_id, content, "
            "failure_label, delivery_json, state, attempts, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'Failed', "
            "'{\"kind\":\"caller\",\"target\":{}}', 'queued', 0, ?5, ?5)",
            id, channel, conversation, "text of " + id, now);
  };
  inbound("in_fresh", "conv-fresh");
  inbound("in_half", "conv-half");
  inbound("in_twice", "conv-twice");
  // The half-done turn had bound its session and stored its user message.
  auto half_session = process(message(channel, "earlier", "conv-half"));
  ASSERT_TRUE(half_session.ok()) << half_session.error();
  db.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('msg_half', ?1, 'user', "
          "'text of in_half', ?2)",
          *half_session->sessionId, now);
  db.exec("UPDATE channel_messages SET status = 'success', session_id = ?1, message_id = 'msg_half' WHERE id = "
          "'in_half'",
          *half_session->sessionId);
  db.exec("UPDATE channel_turns SET attempts = 1 WHERE inbound_message_id = 'in_half'");
  db.exec("UPDATE channel_turns SET attempts = 2 WHERE inbound_message_id = 'in_twice'");
  const size_t requests_before = fake.requests_to("POST", kCompletions).size();

  channels::runtime::resume_turns(app);
  for (int i = 0; i < 2000 && db.count("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'") > 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(db.count("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'"), 0);

  struct Case {
    std::string inbound_id;
    std::string inbound_status;
    std::string outcome_has;
  };
  const std::vector<Case> cases = {
      {"in_fresh", "success", "resumed reply"},
      {"in_half", "success", "resumed reply"},
      {"in_twice", "error", "The program stopped twice while answering this message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound_id);
    EXPECT_EQ(db.text("SELECT status FROM channel_messages WHERE id = ?1", c.inbound_id), c.inbound_status);
    auto outcome =
        db.text("SELECT outcome_json FROM channel_turns WHERE inbound_message_id = ?1", c.inbound_id).value_or("");
    EXPECT_NE(outcome.find(c.outcome_has), std::string::npos) << outcome;
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE content = 'text of in_half'"), 1);
  EXPECT_EQ(fake.requests_to("POST", kCompletions).size(), requests_before + 2);  // none for the abandoned turn
}

TEST_F(Pipeline, DifferentConversationsAreNotSerialised) {
  auto channel = open_channel();
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  auto first = std::async(std::launch::async, [&] { return process(message(channel, "a", "conv-a")); });
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  // conv-b reaches the provider while conv-a's reply is still held.
  auto second = std::async(std::launch::async, [&] { return process(message(channel, "b", "conv-b")); });
  EXPECT_TRUE(fake.wait_for_requests(2, 10s));
  fake.release_stalls();
  (void)first.get();
  (void)second.get();
}

TEST_F(Pipeline, AttachmentBlocksJoinTheMessageTextAndAreRecorded) {
  reply_with("got it");
  auto channel = open_channel();
  auto m = message(channel, "see file");
  m.externalMessageId = "m-1";
  channels::ChannelAttachmentInput inline_file;
  inline_file.fileName = "../../notes.txt";
  inline_file.dataBase64 = "aGVsbG8gZmlsZQ==";  // "hello file"
  channels::ChannelAttachmentInput described;
  described.fileId = "f-9";
  described.encryptedQueryParam = "opaque";
  m.attachments = {inline_file, described};

  auto result = process(m);

  ASSERT_TRUE(result.ok()) << result.error();
  auto stored = db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'", *result->sessionId);
  EXPECT_EQ(stored,
            "see file\n\nUser sent a file: notes.txt\nSize: 10 B\n\nFile content:\nhello file\n\n"
            "User sent a file: f-9\nSize: Unknown\n\nFile parse status: File download or decryption failed. Only "
            "file metadata was recorded.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_message_attachments WHERE channel_message_id = ?1",
                     result->inboundMessageId),
            2);
  auto path = db.dir() / "channel-attachments" / channel / "conv-1" / "m-1" / "notes.txt";
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// An attachment's address comes from whoever sent the message: a file on a
// public server is fetched, one on this machine is never asked for.
TEST_F(Pipeline, AttachmentAddressesMustBePublic) {
  reply_with("ok");
  auto channel = open_channel();
  fakes::FakeProvider files;
  fakes::FakeProvider inside;
  net::PublicForTesting public_files(files.port());
  files.on("GET", "/notes.txt", fakes::ScriptedResponse::text(200, "public notes"));
  inside.on("GET", "/notes.txt", fakes::ScriptedResponse::text(200, "inside secret"));

  auto m = message(channel, "two files");
  m.externalMessageId = "m-urls";
  channels::ChannelAttachmentInput outside_file;
  outside_file.fileName = "public.txt";
  outside_file.url = files.origin() + "/notes.txt";
  channels::ChannelAttachmentInput inside_file;
  inside_file.fileName = "inside.txt";
  inside_file.url = inside.origin() + "/notes.txt";
  m.attachments = {outside_file, inside_file};

  auto result = process(m);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string stored =
      db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'", *result->sessionId).value_or("");
  EXPECT_NE(stored.find("public notes"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("inside secret"), std::string::npos) << stored;
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_EQ(db.text("SELECT status FROM channel_message_attachments WHERE file_name = 'inside.txt'"), "error");
  EXPECT_NE(db.text("SELECT error FROM channel_message_attachments WHERE file_name = 'inside.txt'")
                .value_or("")
                .find(": Not allowed to connect to 127.0.0.1: it is a loopback, local-network or reserved address"),
            std::string::npos)
      << db.text("SELECT error FROM channel_message_attachments WHERE file_name = 'inside.txt'").value_or("");
}

}  // namespace
}  // namespace channels_test
