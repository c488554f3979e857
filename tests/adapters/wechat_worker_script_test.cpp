// The personal-WeChat worker script run by real node against a stand-in for
// the iLink interface and its media CDN, posting to a stand-in for the
// program's local routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "adapters/adapter_fixture.h"
#include "adapters/cipher_fixture.h"
#include "channels/adapter_crypto.h"
#include "channels/worker_launch.h"
#include "channels/worker_scripts.h"
#include "fakes/fake_provider.h"
#include "platform/process.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

std::string aes128_ecb_encrypt(const std::string& key, const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     nullptr);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  out.resize(size_t(n + tail));
  return out;
}

std::filesystem::path write_script(const std::filesystem::path& dir) {
  auto text = worker_scripts::find("wechat-personal-worker.mjs");
  EXPECT_TRUE(text);
  const auto path = dir / "wechat-personal-worker.mjs";
  std::ofstream(path, std::ios::binary) << *text;
  return path;
}

class WechatWorkerScript : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = adapters_test::make_temp_dir(); }
  void TearDown() override {
    ilink_.release_stalls();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  process::Command command() {
    process::Command c({"node", write_script(dir_).string()});
    c.env = {{"WECHAT_PERSONAL_API_BASE_URL", ilink_.origin() + "/ilink/bot/"},
             {"WECHAT_PERSONAL_CDN_BASE_URL", ilink_.origin() + "/c2c"},
             {"WECHAT_PERSONAL_STATE_FILE", (dir_ / "state" / "s.json").string()},
             {"VELTRIN_WECHAT_PERSONAL_WEBHOOK_URL", local_.origin() + "/channels/wechat-personal"}};
    return c;
  }

  /// The worker as its launcher starts it: the two tokens on standard input.
  Result<process::Child> start(const process::Command& c) {
    return channels::workers::start_with_secrets(c, kSecrets,
                                                 {process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Null});
  }

  const json kSecrets = {{"botToken", "bot-token"}, {"workerToken", "launch-token"}};

  /// iLink hands out one batch of two messages (m1 "one", m2 "two") twice,
  /// then nothing; every send succeeds.
  void serve_two_message_batch_twice() {
    const json batch = {
        {"ret", 0},
        {"get_updates_buf", "cursor-1"},
        {"msgs", json::array({{{"from_user_id", "u1"}, {"context_token", "ctx"}, {"message_id", "m1"},
                               {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", "one"}}}}})}},
                              {{"from_user_id", "u1"}, {"context_token", "ctx"}, {"message_id", "m2"},
                               {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", "two"}}}}})}}})}};
    ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch));
    ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch));
    ilink_.on("POST", "/ilink/bot/getupdates", ScriptedResponse::stall());
    ilink_.on("POST", "/ilink/bot/sendmessage", ScriptedResponse::json_answer(200, {{"ret", 0}}));
  }

  /// The program's answer to a posted message.
  static ScriptedResponse answered(const std::string& reply, const std::string& outbound) {
    return ScriptedResponse::json_answer(
        200, {{"status", "success"}, {"replyContent", reply}, {"inboundMessageId", "in"}, {"outboundMessageId", outbound}});
  }

  /// The texts of the replies iLink was asked to send, in order.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> sent;
    for (const auto& r : ilink_.requests_to("POST", "/ilink/bot/sendmessage"))
      sent.push_back(r.json_body()["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
    return sent;
  }

  /// The cursor in the state file once it is there (the worker saves it
  /// after the batch); "" when it never appears.
  std::string saved_cursor() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream state_file(dir_ / "state" / "s.json");
      if (state_file) {
        json saved = json::parse(state_file, nullptr, false);
        if (saved.is_object() && saved.contains("getUpdatesBuf")) return saved["getUpdatesBuf"].get<std::string>();
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  std::filesystem::path dir_;
  FakeProvider ilink_;
  FakeProvider local_;
};

}  // namespace

TEST_F(WechatWorkerScript, ForwardsPrivateMessagesAndReportsAFailedReply) {
  const std::string media_key = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : media_key) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  const json batch = {
      {"ret", 0},
      {"get_updates_buf", "cursor-1"},
      {"msgs",
       json::array({
           {{"from_user_id", "g1"}, {"context_token", "c"}, {"is_group", true},
            {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", "group"}}}}})}},
           {{"from_user_id", "me"}, {"context_token", "c"}, {"message_type", 2},
            {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", "mine"}}}}})}},
           {{"from_user_id", "u1"}, {"context_token", "ctx-1"}, {"message_id", 77}, {"sender_name", "Ann"},
            {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", " hello "}}}},
                                       {{"type", 3}, {"voice_item", {{"text", "spoken"}}}}})}},
           {{"from_user_id", "u2"}, {"message_id", "no-context"},
            {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", "lost"}}}}})}},
           {{"from_user_id", "u3"}, {"context_token", "ctx-3"}, {"message_id", "m3"},
            {"item_list", json::array({{{"type", "IMAGE"},
                                        {"image_item",
                                         {{"media", {{"encrypt_query_param", "a b&c"},
                                                     {"aes_key", adapters_test::base64(hex)}}}}}}})}},
       })}};
  ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch));
  ilink_.on("POST", "/ilink/bot/getupdates", ScriptedResponse::stall());
  ilink_.on("GET", "/c2c/download", ScriptedResponse::text(200, aes128_ecb_encrypt(media_key, "picture bytes"),
                                                           "application/octet-stream"));
  ilink_.on("POST", "/ilink/bot/sendmessage", ScriptedResponse::json_answer(200, {{"ret", 5}, {"errmsg", "bad"}}));
  local_.queue("POST", "/channels/wechat-personal",
               ScriptedResponse::json_answer(200, {{"status", "success"},
                                                   {"replyContent", "the reply"},
                                                   {"inboundMessageId", "in1"},
                                                   {"outboundMessageId", "out1"}}));
  local_.queue("POST", "/channels/wechat-personal",
               ScriptedResponse::json_answer(200, {{"status", "ignored"}, {"reason", "dup"}}));
  local_.on("POST", "/channels/wechat-personal/delivery", ScriptedResponse::json_answer(200, {{"code", 0}}));

  auto child = start(command());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(local_.wait_for_requests(3, 20000ms)) << "the worker did not post both messages and the report";
  // Both tokens did their work below, yet neither is in what /proc shows.
  EXPECT_THAT(adapters_test::entries_holding(adapters_test::environment_of(child->pid()), {"bot-token", "launch-token"}),
              testing::IsEmpty());

  auto posted = local_.requests_to("POST", "/channels/wechat-personal");
  ASSERT_EQ(posted.size(), 2u);
  json text = posted[0].json_body();
  EXPECT_EQ(posted[0].header("x-veltrin-worker-token"), "launch-token");
  EXPECT_EQ(text["externalMessageId"], "77");
  EXPECT_EQ(text["externalConversationId"], "u1");
  EXPECT_EQ(text["senderName"], "Ann");
  EXPECT_EQ(text["conversationType"], "private");
  EXPECT_EQ(text["content"], "hello\nspoken");
  EXPECT_EQ(text["attachments"], json::array());

  json image = posted[1].json_body();
  EXPECT_EQ(image["content"], "");
  ASSERT_EQ(image["attachments"].size(), 1u);
  const json& attachment = image["attachments"][0];
  EXPECT_EQ(attachment["kind"], "image");
  EXPECT_EQ(channels::crypto::base64_decode(attachment["dataBase64"].get<std::string>()), "picture bytes");
  EXPECT_EQ(attachment["sizeBytes"], 13);
  EXPECT_EQ(ilink_.requests_to("GET", "/c2c/download")[0].target, "/c2c/download?encrypted_query_param=a%20b%26c");

  auto sent = ilink_.requests_to("POST", "/ilink/bot/sendmessage");
  ASSERT_EQ(sent.size(), 1u);
  json msg = sent[0].json_body()["msg"];
  EXPECT_EQ(msg["to_user_id"], "u1");
  EXPECT_EQ(msg["context_token"], "ctx-1");
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "the reply");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer bot-token");
  EXPECT_EQ(sent[0].json_body()["base_info"]["channel_version"], "2.0.0");

  auto reports = local_.requests_to("POST", "/channels/wechat-personal/delivery");
  ASSERT_EQ(reports.size(), 1u);
  json report = reports[0].json_body();
  EXPECT_EQ(report["outboundMessageId"], "out1");
  EXPECT_EQ(report["status"], "error");
  EXPECT_EQ(report["error"].get<std::string>().rfind("iLink sendmessage business error 5: bad; response=", 0), 0u);

  EXPECT_EQ(saved_cursor(), "cursor-1");
}

// The cursor moves past a batch only once the program took every message in
// it: a post that fails (the program busy, not listening, or answering an
// error) makes the worker poll the same batch again instead of losing it; a
// message the program keeps refusing is left out after three offers.
TEST_F(WechatWorkerScript, TheCursorWaitsUntilTheProgramTookTheBatch) {
  auto batch = [](const std::string& cursor, const std::string& id) {
    return json{{"ret", 0},
                {"get_updates_buf", cursor},
                {"msgs", json::array({{{"from_user_id", "u1"}, {"context_token", "ctx"}, {"message_id", id},
                                       {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", id}}}}})}}})}};
  };
  ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch("cursor-1", "m1")));
  ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch("cursor-1", "m1")));
  for (int i = 0; i < 3; ++i)
    ilink_.queue("POST", "/ilink/bot/getupdates", ScriptedResponse::json_answer(200, batch("cursor-2", "m2")));
  ilink_.on("POST", "/ilink/bot/getupdates", ScriptedResponse::stall());
  const json ignored = {{"status", "ignored"}, {"reason", "test"}};
  local_.queue("POST", "/channels/wechat-personal", ScriptedResponse::json_answer(503, {{"error", "busy"}}));
  local_.queue("POST", "/channels/wechat-personal", ScriptedResponse::json_answer(200, ignored));
  for (int i = 0; i < 3; ++i)
    local_.queue("POST", "/channels/wechat-personal", ScriptedResponse::json_answer(400, {{"error", "refused"}}));

  auto child = start(command());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(ilink_.wait_for_requests(6, 60000ms)) << "the worker did not poll six times";

  std::vector<std::string> cursors;
  for (const auto& poll : ilink_.requests_to("POST", "/ilink/bot/getupdates"))
    cursors.push_back(poll.json_body()["get_updates_buf"].get<std::string>());
  // The first batch was offered twice (its first post failed), the second
  // three times (refused each time), and only then did the cursor move on.
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "", "cursor-1", "cursor-1", "cursor-1", "cursor-2"}));
  auto posted = local_.requests_to("POST", "/channels/wechat-personal");
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0].json_body()["externalMessageId"], "m1");
  EXPECT_EQ(posted[1].json_body()["externalMessageId"], "m1");
  EXPECT_EQ(posted[4].json_body()["externalMessageId"], "m2");
  EXPECT_EQ(saved_cursor(), "cursor-2");
}

// The worker waits for the program's answer only so long: a post that
// outlives the wait fails the round and the batch comes again, and the
// program's kept answer then reaches the user. A reply already sent is not
// sent a second time when its message comes again with the batch.
TEST_F(WechatWorkerScript, ALateAnswerIsAskedForAgainAndNoReplyGoesOutTwice) {
  serve_two_message_batch_twice();
  auto late = answered("reply two", "out2");
  late.delay_before_head = 3000ms;  // past the worker's wait below
  local_.queue("POST", "/channels/wechat-personal", answered("reply one", "out1"));
  local_.queue("POST", "/channels/wechat-personal", late);
  local_.queue("POST", "/channels/wechat-personal", answered("reply one", "out1"));
  local_.queue("POST", "/channels/wechat-personal", answered("reply two", "out2"));

  process::Command c = command();
  c.env.push_back({"VELTRIN_PROGRAM_ANSWER_TIMEOUT_MS", "500"});
  auto child = start(c);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(saved_cursor(), "cursor-1");

  auto posted = local_.requests_to("POST", "/channels/wechat-personal");
  ASSERT_EQ(posted.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : posted) ids.push_back(p.json_body()["externalMessageId"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m1", "m2"}));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"reply one", "reply two"}));
}

// The worker dies with the program before its batch is done, after one reply
// went out; started again, it gets the same batch (its cursor was never
// saved) and the program's kept answers, and sends only the reply it had not
// sent.
TEST_F(WechatWorkerScript, AReplySentBeforeARestartIsNotSentAgain) {
  serve_two_message_batch_twice();
  local_.queue("POST", "/channels/wechat-personal", answered("reply one", "out1"));
  local_.queue("POST", "/channels/wechat-personal", ScriptedResponse::stall());  // m2: the program ends first
  local_.queue("POST", "/channels/wechat-personal", answered("reply one", "out1"));
  local_.queue("POST", "/channels/wechat-personal", answered("reply two", "out2"));

  auto first = start(command());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(local_.wait_for_requests(2, 20000ms));
  ASSERT_EQ(sent_texts(), std::vector<std::string>{"reply one"});
  ASSERT_TRUE(first->kill().ok());
  ASSERT_TRUE(first->wait().ok());
  local_.release_stalls();

  auto second = start(command());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(saved_cursor(), "cursor-1");
  EXPECT_EQ(local_.requests_to("POST", "/channels/wechat-personal").size(), 4u);
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"reply one", "reply two"}));
}

TEST_F(WechatWorkerScript, ExitsWithCode2NamingTheFirstMissingSetting) {
  struct Case {
    std::string input;
    bool webhook;
    std::string error;
  };
  const Case cases[] = {
      {R"({"botToken":"  ","workerToken":"t"})", false, "missing required setting on standard input: botToken\n"},
      {"", true, "missing required setting on standard input: botToken\n"},
      {"{not json\n", true, "settings on standard input are not a JSON object\n"},
      {R"({"botToken":"b"})", false, "missing required environment variable: VELTRIN_WECHAT_PERSONAL_WEBHOOK_URL\n"},
  };
  for (const Case& test : cases) {
    process::Command c = command();
    if (!test.webhook) c.env.push_back({"VELTRIN_WECHAT_PERSONAL_WEBHOOK_URL", std::nullopt});
    process::RunOptions options;
    options.stdin_text = test.input;
    options.timeout = 20000ms;
    auto ran = process::run(c, options);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->status.code, 2) << test.error;
    EXPECT_EQ(ran->stderr_bytes, test.error);
  }
}
