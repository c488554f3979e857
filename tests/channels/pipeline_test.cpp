// The inbound pipeline end to end against the fake provider: a message
// becomes a bound session turn with a stored reply, an outbound record and
// its events; duplicates, blocked and refused messages leave what they
// should; messages of one conversation are answered strictly in turn.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "channels/conversation_locks.h"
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
  const std::vector<Case> cases = {
      {"provider unreachable",
       [&] { db.exec("UPDATE model_providers SET base_url = ?1", fakes::FakeProvider::refused_origin() + "/v1"); },
       "/v1/chat/completions"},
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

TEST(ConversationLock, WaitersAreServedInArrivalOrder) {
  auto lock = channels::runtime::conversation_lock(channels::runtime::conversation_key(" c1 ", " 42"));
  EXPECT_EQ(lock, channels::runtime::conversation_lock("c1:42"));
  EXPECT_NE(lock, channels::runtime::conversation_lock("c2:42"));

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  lock->lock();
  // The registry lives for the process, so tickets count on from earlier uses.
  const uint64_t base = lock->tickets_issued();
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      channels::runtime::ConversationGuard guard(lock);
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    // Waiter i has taken its ticket before the next one starts.
    while (lock->tickets_issued() < base + static_cast<uint64_t>(i) + 1) std::this_thread::yield();
  }
  lock->unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Places are taken where messages arrive and kept while their tasks start in
// any order: the line follows the places, and a place given up (a message
// that ends before it waits) does not stop the ones behind it.
TEST(ConversationLock, PlacesAreServedInTheOrderTheyWereTaken) {
  auto lock = channels::runtime::conversation_lock("places:1");
  std::vector<channels::runtime::ConversationPlace> places;
  for (int i = 0; i < 4; ++i) places.emplace_back(lock);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> tasks;
  for (int i : {3, 2, 0}) {  // started last first; place 1 is never waited for
    tasks.emplace_back([&, i, place = std::move(places[static_cast<size_t>(i)])]() mutable {
      place.wait();
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
  }
  { auto given_up = std::move(places[1]); }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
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
                .find("is not allowed (a local, private or reserved address)"),
            std::string::npos);
}

}  // namespace
}  // namespace channels_test
