// The channel commands through the real dispatcher: save and its rules,
// sealed credentials, list order, toggle, delete, the message list, the
// webhook addresses, the connection test and the simulated message.
#include <gtest/gtest.h>

#include "channels/channel_record.h"
#include "channels/channel_server.h"
#include "channels/worker_launch.h"
#include "channels_fixture.h"
#include "platform/env.h"
#include "platform/secret_store.h"

namespace channels_test {
namespace {

using ChannelCommands = ChannelsDb;

// Calls the channel commands by name through the dispatcher and compares their answers with the
// rows the database then holds. Tests save a channel with input() and call(), or with the
// fixture's save() and open_channel(), and go on to toggle, list, delete or test it. Those that
// need a turn set the provider's reply first and then send a message. input() packs the
// configuration as JSON text inside the JSON argument, which is the form the save command takes.
// Errors are compared as exact English text, which relies on the fixture setting the language to
// English.
json input(const std::string& type, bool enabled, const json& config, json agent = nullptr) {
  return json{{"channelType", type}, {"name", "whatever"},  {"enabled", enabled},
              {"defaultAgentId", agent}, {"configJson", jsonx::dump(config)}};
}

// A complete Feishu configuration. Other cases leave out verificationToken or appSecret and get an
// error that names the missing item.
const json kFeishu = {{"credentials", {{"appId", "cli_1"}, {"appSecret", "app-secret-value"}, {"verificationToken", "vt-value-1234"}}}};

TEST_F(ChannelCommands, SaveStoresOneRowPerTypeWithTheEnglishLabelAndSealedSecrets) {
  // Spaces around the type are dropped, but its case matters: "Feishu" is refused in the next
  // test.
  auto first = call("save_channel", {{"input", input(" feishu ", true, kFeishu)}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["channelType"], "feishu");
  EXPECT_EQ((*first)["status"], "ready");
  EXPECT_EQ((*first)["name"], "Feishu");

  // At rest the secrets are sealed; the page sees them masked, ids in clear.
  auto stored = db.text("SELECT config_json FROM channels").value();
  EXPECT_EQ(stored.find("app-secret-value"), std::string::npos);
  EXPECT_NE(stored.find("cli_1"), std::string::npos);
  auto page = jsonx::parse((*first)["configJson"].get<std::string>()).value();
  EXPECT_EQ(page["credentials"]["appId"], "cli_1");
  EXPECT_NE(page["credentials"]["appSecret"], "app-secret-value");

  // Saving again with the masks sent back keeps the secrets; the row keeps
  // its id and created_at and the Chinese interface sees the Chinese label.
  db.set_language("zh-CN");
  // The credentials go back just as the page received them, masks included, the way an unchanged
  // form would be saved.
  json resent = {{"credentials", page["credentials"]}};
  auto second = call("save_channel", {{"input", input("feishu", false, resent)}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["createdAt"], (*first)["createdAt"]);
  EXPECT_EQ((*second)["name"], "飞书");
  EXPECT_EQ((*second)["status"], "disabled");
  // The stored name is still the English label, so the Chinese one in the answer was chosen for
  // the current language and not read from this column.
  EXPECT_EQ(db.text("SELECT name FROM channels"), "Feishu");
  auto conn = db.state().db.lock();
  // Loading the record directly gives the secrets in clear, which shows that the masks did not
  // replace them.
  auto loaded = channels::load_channel_by_type(*conn.value(), "feishu");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto creds = jsonx::parse(loaded->config_json).value()["credentials"];
  EXPECT_EQ(creds["appSecret"], "app-secret-value");
  EXPECT_EQ(creds["verificationToken"], "vt-value-1234");
}

TEST_F(ChannelCommands, SaveRefusesWhatItCannotStore) {
  struct Case {
    json input;
    std::string error;
  };
  // Each input has one fault: a type in the wrong case, a missing verificationToken, a missing
  // webhook secret, and an agent that does not exist.
  std::vector<Case> cases = {
      {input("Feishu", true, kFeishu), "Unsupported channel type."},
      {input("feishu", true, {{"credentials", {{"appId", "a"}, {"appSecret", "s"}}}}),
       "Missing channel configuration item verificationToken"},
      {input("salesmartly", true, {{"accessToken", "t"}}),
       "SaleSmartly webhook secret is missing. Save the channel configuration again."},
      {input("qq", true, json::object(), "agent_missing"), "Please choose a valid default agent."},
  };
  for (const auto& c : cases) {
    auto answer = call("save_channel", {{"input", c.input}});
    ASSERT_FALSE(answer.ok()) << c.input.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  auto bad_json = input("qq", true, json::object());
  // This is valid JSON but an array, so it reaches the rule about objects and not the one about
  // parsing.
  bad_json["configJson"] = "[1]";
  EXPECT_EQ(call("save_channel", {{"input", bad_json}}).error(), "Channel configuration must be a JSON object.");
  // One count after the loop covers the refusals above: none of them may leave a row behind.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channels"), 0);

  // Blank text counts as not given: the agent is stored as null and the configuration as an empty
  // object.
  auto blank = input("qq", false, json::object(), "  ");
  blank["configJson"] = "  ";
  auto saved = call("save_channel", {{"input", blank}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["configJson"], "{}");
  EXPECT_TRUE((*saved)["defaultAgentId"].is_null());
}

TEST_F(ChannelCommands, SyncExistingSessionsMovesBoundSessionsToTheDefaultAgent) {
  reply_with("ok");
  auto channel = open_channel();
  auto turn = process(message(channel, "hi"));
  ASSERT_TRUE(turn.ok()) << turn.error();
  // This session has the same agent but no channel. A sync that picked sessions by agent alone
  // would move it too, and the last check would fail.
  auto unbound = db.add_session(agent, "Mine");
  auto other = db.add_agent("Other", kPlainCaps);

  // Saving the same type updates the row that open_channel() made. A new default agent alone
  // leaves the bound session with its old agent.
  auto no_sync = input("qq", true, json::object(), other);
  ASSERT_TRUE(call("save_channel", {{"input", no_sync}}).ok());
  EXPECT_EQ(db.text("SELECT agent_id FROM sessions WHERE id = ?1", *turn->sessionId), agent);

  // The default agent is already the new one by now, so the flag itself has to cause the move, not
  // a change of default. Both the session and its binding must follow.
  auto sync = no_sync;
  sync["syncExistingSessions"] = true;
  ASSERT_TRUE(call("save_channel", {{"input", sync}}).ok());
  EXPECT_EQ(db.text("SELECT agent_id FROM sessions WHERE id = ?1", *turn->sessionId), other);
  EXPECT_EQ(db.text("SELECT agent_id FROM channel_bindings"), other);
  EXPECT_EQ(db.text("SELECT agent_id FROM sessions WHERE id = ?1", unbound), agent);
}

TEST_F(ChannelCommands, ListOrdersByTypeAndToggleChecksCredentials) {
  // The channels are saved in another order than the one expected below, and the expected order is
  // not alphabetical either, since qq comes last. Neither insertion order nor a plain sort by type
  // would pass.
  ASSERT_TRUE(call("save_channel", {{"input", input("qq", false, json::object())}}).ok());
  ASSERT_TRUE(call("save_channel", {{"input", input("wechat_work", false, json::object())}}).ok());
  // A disabled channel may be saved with credentials missing; they are checked when it is switched
  // on, as the refused toggle below shows.
  ASSERT_TRUE(call("save_channel", {{"input", input("feishu", false, {{"credentials", {{"appId", "a"}}}})}}).ok());
  ASSERT_TRUE(call("save_channel", {{"input", input("salesmartly", false, json::object())}}).ok());

  auto list = call("list_channels", json::object());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> types;
  for (const auto& c : *list) types.push_back(c["channelType"]);
  EXPECT_EQ(types, (std::vector<std::string>{"feishu", "salesmartly", "wechat_work", "qq"}));

  auto feishu = (*list)[0]["id"].get<std::string>();
  auto refused = call("toggle_channel", {{"channelId", feishu}, {"enabled", true}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Missing channel configuration item appSecret");
  // The refusal must leave the stored status as it was.
  EXPECT_EQ(db.text("SELECT status FROM channels WHERE id = ?1", feishu), "disabled");

  auto qq = (*list)[3]["id"].get<std::string>();
  // Spaces around the id are dropped before the lookup.
  auto on = call("toggle_channel", {{"channelId", "  " + qq + " "}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["status"], "ready");
  EXPECT_EQ((*on)["enabled"], true);

  // The same unknown id gives a different error for each direction, so a caller cannot rely on one
  // text for both.
  EXPECT_EQ(call("toggle_channel", {{"channelId", "channel_x"}, {"enabled", false}}).error(),
            "Could not find the channel to update.");
  EXPECT_EQ(call("toggle_channel", {{"channelId", "channel_x"}, {"enabled", true}}).error(), "Query returned no rows");
}

TEST_F(ChannelCommands, DeleteTakesRecordsButLeavesSessions) {
  reply_with("ok");
  auto channel = open_channel();
  auto turn = process(message(channel, "hi"));
  ASSERT_TRUE(turn.ok()) << turn.error();

  auto deleted = call("delete_channel", {{"channelId", channel}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_bindings"), 0);
  // The conversation stays readable after its channel is gone; just the channel's own messages and
  // bindings are deleted with it.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE id = ?1", *turn->sessionId), 1);
  // Deleting the same channel twice is an error, not a silent success.
  EXPECT_EQ(call("delete_channel", {{"channelId", channel}}).error(), "Query returned no rows");

  // The same conversation on the channel saved again starts a new session.
  auto again = open_channel();
  // message() uses the same conversation id both times. The binding that led to the old session
  // was deleted with the channel, so the message has nothing to continue.
  auto next = process(message(again, "hi again"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next->sessionId, turn->sessionId);
}

TEST_F(ChannelCommands, MessageListShowsTheTwentyNewest) {
  auto channel = open_channel();
  // The times run from 1000 to 1024. The twenty newest are m24 down to m5, so m0 to m4 drop out of
  // the list.
  for (int i = 0; i < 25; ++i) {
    db.exec("INSERT INTO channel_messages (id, channel_id, direction, content, status, created_at) "
            "VALUES (?1, ?2, 'inbound', ?3, 'ignored', ?4)",
            "m" + std::to_string(i), channel, "text " + std::to_string(i), int64_t{1000} + i);
  }
  auto list = call("list_channel_messages", {{"channelId", channel}});
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ((*list)[0]["id"], "m24");
  EXPECT_EQ((*list)[19]["id"], "m5");
  EXPECT_TRUE((*list)[0]["sessionId"].is_null());
  // An unknown channel is an error, so it can be told apart from a channel without messages.
  EXPECT_EQ(call("list_channel_messages", {{"channelId", "nope"}}).error(), "Query returned no rows");
}

TEST_F(ChannelCommands, WebhookInfoNamesTheLocalAddresses) {
  auto info = call("get_channel_webhook_info", json::object());
  ASSERT_TRUE(info.ok());
  // Comparing the dumped text fixes the key order as well. The paths use hyphens where the channel
  // types use underscores: wechat_work becomes wechat-work.
  EXPECT_EQ(jsonx::dump(*info),
            R"({"baseUrl":"http://127.0.0.1:18765","feishuUrl":"http://127.0.0.1:18765/channels/feishu",)"
            R"("wechatWorkUrl":"http://127.0.0.1:18765/channels/wechat-work",)"
            R"("salesmartlyUrl":"http://127.0.0.1:18765/channels/salesmartly",)"
            R"("wechatPersonalUrl":"http://127.0.0.1:18765/channels/wechat-personal"})");
}

// The end-to-end suite's build of the program gives each program under test
// a port of its own; the addresses shown follow it. Only a plain port number
// is taken.
TEST_F(ChannelCommands, ATestPortMovesTheWebhookAddressesAndOnlyAPortIsTaken) {
  struct Case {
    const char* value;
    const char* base;
  };
  // 65536 is one above the highest port number. Spaces around a number are accepted, but text
  // after it is not.
  for (const Case& c : {Case{"24311", "http://127.0.0.1:24311"}, Case{" 24311 ", "http://127.0.0.1:24311"},
                        Case{"0", "http://127.0.0.1:18765"}, Case{"65536", "http://127.0.0.1:18765"},
                        Case{"80; rm -rf", "http://127.0.0.1:18765"}, Case{"-1", "http://127.0.0.1:18765"},
                        Case{"", "http://127.0.0.1:18765"}}) {
    SCOPED_TRACE(c.value);
    // Port 0 stands for the default here, so a value that does not parse becomes 0 and the
    // addresses show 18765.
    channel_server::set_listen_port_for_testing(channel_server::parse_port(c.value).value_or(0));
    auto info = call("get_channel_webhook_info", json::object());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["baseUrl"], c.base);
    EXPECT_EQ((*info)["feishuUrl"], std::string(c.base) + "/channels/feishu");
    // The workers' origin has to match the address shown to the user, or the two would point at
    // different ports.
    EXPECT_EQ(channels::workers::webhook_origin(), c.base);
  }
  // The port belongs to the process and not to the fixture, so the default is put back for the
  // tests that follow.
  channel_server::set_listen_port_for_testing(0);
}

// The program users run reads no variable that moves the webhook: the
// platforms' callbacks point at 127.0.0.1:18765.
TEST_F(ChannelCommands, NoEnvironmentMovesTheWebhook) {
  env::set_for_testing("VELTRIN_TEST_WEBHOOK_PORT", "24311");
  auto info = call("get_channel_webhook_info", json::object());
  // The override is cleared before the checks, because a failed ASSERT leaves the test at once and
  // would leave the variable set for later tests.
  env::clear_testing_overrides();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["baseUrl"], "http://127.0.0.1:18765");
}

// The receiver address carries the secret the platform must present, which
// the page otherwise shows only masked: the full address is given on request.
TEST_F(ChannelCommands, TheFullSalesmartlyReceiverAddressOnlyWhenAskedFor) {
  const std::string base = "http://127.0.0.1:18765/channels/salesmartly";
  // A failed call answers a marker string, so it cannot pass for the null that means no secret is
  // configured.
  auto ask = [&] {
    auto info = call("get_channel_webhook_info", {{"includeSecret", true}});
    EXPECT_TRUE(info.ok()) << info.error();
    return info.ok() ? (*info)["salesmartlyReceiverUrl"] : json("<failed>");
  };
  EXPECT_TRUE(ask().is_null()) << "no SaleSmartly channel yet";
  struct Case {
    const char* what;
    bool enabled;  // an enabled channel cannot be saved without a secret
    json config;
    json expected;
  };
  // There is one row per type, so each case saves over the one before. The last case therefore
  // also shows that a secret is gone once the configuration leaves it out. In the first case the
  // spaces around the secret must not reach the address.
  const Case cases[] = {
      {"secret saved, sealed at rest", true, {{"accessToken", "tok"}, {"webhookSecret", "  s3cret-path-value  "}},
       base + "/s3cret-path-value"},
      {"the older key name", true, {{"accessToken", "tok"}, {"webhookToken", "tok-path"}}, base + "/tok-path"},
      {"no secret configured", false, {{"accessToken", "tok"}}, nullptr},
  };
  for (const Case& c : cases) {
    auto saved = call("save_channel", {{"input", input("salesmartly", c.enabled, c.config)}});
    ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error();
    EXPECT_EQ(ask(), c.expected) << c.what;
    auto plain = call("get_channel_webhook_info", {{"includeSecret", false}});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->contains("salesmartlyReceiverUrl")) << c.what;
    // Both sample secrets contain the word "path" and the plain answer has no other use of it, so
    // one search covers both.
    EXPECT_EQ(jsonx::dump(*plain).find("path"), std::string::npos) << c.what;
  }
}

TEST_F(ChannelCommands, ConnectionTestRecordsItsOutcomeAsTheStatus) {
  struct Case {
    std::string type;
    json config;
    std::string status;
    std::string message;
  };
  // The channels are saved disabled, so that incomplete configurations can be stored at all. The
  // connection test does not need an enabled channel.
  std::vector<Case> cases = {
      {"salesmartly", {{"accessToken", "tok"}, {"webhookSecret", "s"}}, "connected",
       "SaleSmartly AccessToken is configured. Add the webhook URL with secret in SaleSmartly and verify it in the "
       "custom agent preview."},
      {"wechat_personal", json::object(), "error",
       "WeChat Personal is not logged in. Complete login on the configuration page first."},
      {"qq", json::object(), "error", "QQ channel does not have a real connection self-check yet."},
      {"feishu", {{"credentials", {{"appId", "a"}}}}, "error", "Missing channel configuration item appSecret"},
  };
  for (const auto& c : cases) {
    auto id = save(c.type, false, c.config);
    auto result = call("test_channel_connection", {{"channelId", " " + id + " "}});
    // A failed self-check is still a successful call; its outcome is in the status and message
    // fields.
    ASSERT_TRUE(result.ok()) << c.type << ": " << result.error();
    EXPECT_EQ((*result)["status"], c.status) << c.type;
    EXPECT_EQ((*result)["message"], c.message) << c.type;
    EXPECT_EQ(db.text("SELECT status FROM channels WHERE id = ?1", id), c.status);
    // count() simply reads one integer here: the row's updated_at, which must equal the checkedAt
    // in the answer.
    EXPECT_EQ(db.count("SELECT updated_at FROM channels WHERE id = ?1", id), (*result)["checkedAt"].get<int64_t>());
  }
  // The token is written straight into the row, without the save command. It alone turns the same
  // channel from error to connected.
  db.exec("UPDATE channels SET config_json = ?1 WHERE channel_type = 'wechat_personal'",
          R"({"credentials":{"botToken":"bot"}})");
  auto logged_in = call("test_channel_connection", {{"channelId", db.text("SELECT id FROM channels WHERE "
                                                                           "channel_type = 'wechat_personal'")
                                                                       .value()}});
  EXPECT_EQ((*logged_in)["status"], "connected");

  EXPECT_EQ(call("test_channel_connection", {{"channelId", "nope"}}).error(), "Query returned no rows");
  // The loop left this row at "error", so it is set to "ready" first. If the failed call below
  // still recorded an outcome, the status would change and the last check would notice.
  db.exec("UPDATE channels SET config_json = '{broken', status = 'ready' WHERE channel_type = 'qq'");
  auto broken = call("test_channel_connection",
                     {{"channelId", db.text("SELECT id FROM channels WHERE channel_type = 'qq'").value()}});
  EXPECT_EQ(broken.error(), "Channel configuration must be valid JSON.");
  EXPECT_EQ(db.text("SELECT status FROM channels WHERE channel_type = 'qq'"), "ready");
}

TEST_F(ChannelCommands, SimulatedMessageRunsThePipelineAndAnswersTheResult) {
  reply_with("simulated reply");
  auto channel = open_channel();
  // conversationType may be null. The fixed externalMessageId is what makes the second call below
  // a duplicate.
  json msg = {{"channelId", channel},   {"externalConversationId", "sim"}, {"conversationType", nullptr},
              {"content", "hello"},    {"mentioned", false},             {"externalMessageId", "x1"}};

  auto answer = call("simulate_channel_message", {{"input", msg}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  // The keys are collected by iteration, so their order is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "replyContent", "inboundMessageId", "outboundMessageId",
                                            "status", "reason"}));
  EXPECT_EQ((*answer)["replyContent"], "simulated reply");
  EXPECT_TRUE((*answer)["reason"].is_null());

  // Sending the same message id again is no error: it is ignored, and the answer points to the
  // inbound row of the first call.
  auto duplicate = call("simulate_channel_message", {{"input", msg}});
  ASSERT_TRUE(duplicate.ok());
  EXPECT_EQ((*duplicate)["status"], "ignored");
  EXPECT_EQ((*duplicate)["inboundMessageId"], (*answer)["inboundMessageId"]);

  auto no_mention = msg;
  // Unlike the null conversationType, mentioned has no default, and the error names the field.
  no_mention.erase("mentioned");
  EXPECT_NE(call("simulate_channel_message", {{"input", no_mention}}).error().find("missing field `mentioned`"),
            std::string::npos);
  auto null_text = msg;
  // One attachment whose text is null, not absent, is enough to have the whole message refused.
  null_text["attachments"] = json::array({{{"text", nullptr}}});
  EXPECT_FALSE(call("simulate_channel_message", {{"input", null_text}}).ok());

  auto disabled = save("wechat_personal", false, json::object());
  // This message keeps the id already used on the other channel, yet the error is about the
  // disabled channel and not about a duplicate.
  auto off = msg;
  off["channelId"] = disabled;
  EXPECT_EQ(call("simulate_channel_message", {{"input", off}}).error(),
            "Enable this channel before testing the conversation.");
}

}  // namespace
}  // namespace channels_test
