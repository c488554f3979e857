// Credential items, WeCom callback cryptography and the Feishu envelope,
// checked against the platforms' published examples, against known answers
// computed outside the program (the command is named beside each), and
// against callbacks built here with OpenSSL the way each platform builds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "adapters/cipher_fixture.h"
#include "channels/adapter_crypto.h"
#include "channels/config_item.h"
#include "channels/feishu_envelope.h"
#include "channels/wechat_work_callback.h"
#include "channels/wechat_work_crypto.h"

using namespace adapters_test;
namespace crypto = channels::crypto;
namespace wecom = channels::wechat_work;
namespace feishu = channels::feishu;

TEST(ConfigItem, TrimsAndRefusesEverythingButNonBlankText) {
  const json creds = json::parse(R"({"appSecret":"  s3 ","num":5,"nul":null,"blank":" \u3000 "})");
  EXPECT_EQ(*channels::config_item(creds, "appSecret", false), "s3");
  for (const char* key : {"num", "nul", "blank", "absent"})
    EXPECT_EQ(channels::config_item(creds, key, false).error(), std::string("Missing channel configuration item ") + key);
  EXPECT_EQ(channels::config_item(json::array({"x"}), "appId", false).error(),
            "Missing channel configuration item appId");
  EXPECT_EQ(channels::config_item(creds, "corpId", true).error(), "缺少频道配置项 corpId");
}

// RFC 4648 section 10, plus the two characters where the standard alphabet
// differs from the URL-safe one.
TEST(Base64, KnownAnswersBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(crypto::base64_encode(bytes), text);
    EXPECT_EQ(crypto::base64_decode(text).value_or("<refused>"), bytes) << text;
  }
}

// FIPS 180-2 examples for the message "abc".
TEST(Digests, KnownAnswers) {
  EXPECT_EQ(crypto::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string hex;
  char two[3];
  for (unsigned char b : crypto::sha256("abc")) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(*crypto::base64_decode("aGk="), "hi");
  EXPECT_EQ(*crypto::base64_decode(""), "");
  for (const char* bad : {"aGk", "aGl=", "aG==", "a===", "aGk=aGk=", "a*k=", "===="})
    EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(*crypto::base64_decode(crypto::base64_encode(all.substr(n))), all.substr(n));
}

// ---- WeCom --------------------------------------------------------------

TEST(WecomQuery, FirstValueWinsAndValuesAreDecoded) {
  EXPECT_EQ(*wecom::query_param("msg_signature=a&msg_signature=b", "msg_signature"), "a");
  EXPECT_EQ(*wecom::query_param("x=a%2Bb+c", "x"), "a+b c");
  EXPECT_EQ(*wecom::query_param("x=100%", "x"), "100%");
  EXPECT_EQ(*wecom::query_param("x=%zz", "x"), "%zz");
  EXPECT_EQ(*wecom::query_param("novalue&x=", "x"), "");
  EXPECT_FALSE(wecom::query_param("novalue&y=1", "x"));

  auto q = wecom::read_callback_query("signature=s&timestamp=1&nonce=n", false);
  EXPECT_EQ(q->msg_signature, "s");
  EXPECT_EQ(wecom::read_callback_query("signature=s&msg_signature=m&timestamp=&nonce=", false)->msg_signature, "m");
  EXPECT_EQ(wecom::read_callback_query("timestamp=1&nonce=n", false).error(), "WeCom callback is missing msg_signature.");
  EXPECT_EQ(wecom::read_callback_query("msg_signature=s&nonce=n", true).error(), "企业微信回调缺少 timestamp");
  EXPECT_EQ(wecom::read_callback_query("msg_signature=s&timestamp=1", false).error(), "WeCom callback is missing nonce.");
}

// The example callback of the WeCom callback documentation: its token,
// query and Encrypt text, with the signature the platform sent.
namespace wecom_example {
const json kCredentials = {{"token", "QDG6eK"},
                           {"encodingAesKey", "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C"},
                           {"corpId", "wx5823bf96d3bd56c7"}};
const std::string kSignature = "477715d11cdb4164915debcba66cb864d751f3e6";
const std::string kTimestamp = "1409659813";
const std::string kNonce = "1372623149";
const std::string kEncrypt =
    "RypEvHKD8QQKFhvQ6QleEB4J58tiPdvo+rtK1I9qca6aM/wvqnLSV5zEPeusUiX5L5X/0lWfrf0QADHHhGd3QczcdCUpj911L3vg3W/"
    "sYYvuJTs3TUUkSUXxaccAS0qhxchrRYt66wiSpGLYL42aM6A8dTT+6k4aSknmPj48kzJs8qLjvd4Xgpue06DOdnLxAUHzM6+kDZ+"
    "HMZfJYuR+LtwGc2hgf5gsijff0ekUNXZiqATP7PF5mZxZ3Izoun1s4zG4LUMnvw2r+KqCKIw+3IQH03v+BCA9nMELNqbSf6tiWSrXJB3"
    "LAVGUcallcrw8V2t9EL4EhzJWrQUax5wLVMNS0+rUPA3k22Ncx4XXZS9o0MBH27Bo6BpNelZpS+/uh9KsNlY6bHCmJU9p8g7m3fVKn28H3"
    "KDYA5Pl/T8Z1ptDAVe0lXdQ2YoyyH2uyPIGHBZZIs2pDBS8R07+qN+E7Q==";
const std::string kMessage =
    "<xml><ToUserName><![CDATA[wx5823bf96d3bd56c7]]></ToUserName>\n"
    "<FromUserName><![CDATA[mycreate]]></FromUserName>\n"
    "<CreateTime>1409659813</CreateTime>\n"
    "<MsgType><![CDATA[text]]></MsgType>\n"
    "<Content><![CDATA[hello]]></Content>\n"
    "<MsgId>4561255354251345929</MsgId>\n"
    "<AgentID>218</AgentID>\n"
    "</xml>";
}  // namespace wecom_example

TEST(WecomSignature, MatchesThePlatformsExample) {
  using namespace wecom_example;
  EXPECT_TRUE(wecom::verify_signature(kCredentials, kSignature, kTimestamp, kNonce, kEncrypt, false).ok());
  EXPECT_FALSE(wecom::verify_signature(kCredentials, kSignature, "1409659814", kNonce, kEncrypt, false).ok());
}

TEST(WecomSignature, SortsTheFourTextsBeforeHashing) {
  // Chosen so that the order is timestamp, ciphertext, token, nonce, and the
  // token is a prefix of the nonce. The expected value is from
  // printf %s 1700Zm9vtoktoka | sha1sum
  const json creds = {{"token", " tok "}};
  const std::string timestamp = "1700", cipher = "Zm9v", nonce = "toka";
  const std::string expected = "b469213ed9995e79c18a81157a975afe1994ab73";
  EXPECT_TRUE(wecom::verify_signature(creds, expected, timestamp, nonce, cipher, false).ok());
  std::string upper = expected;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(wecom::verify_signature(creds, upper, timestamp, nonce, cipher, false).error(),
            "WeCom callback signature validation failed.");
  EXPECT_EQ(wecom::verify_signature(creds, expected, timestamp, nonce, cipher + "x", true).error(),
            "企业微信回调签名校验失败");
  EXPECT_EQ(wecom::verify_signature(json::object(), expected, timestamp, nonce, cipher, false).error(),
            "Missing channel configuration item token");
}

TEST(WecomKey, LengthBase64AndDecodedSize) {
  EXPECT_EQ(wecom::decode_encoding_aes_key({{"encodingAesKey", wecom_aes_key_text()}}, false)->size(), 32u);
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {wecom_aes_key_text().substr(0, 42), "WeCom EncodingAESKey must be 43 characters."},
      {wecom_aes_key_text() + "A", "WeCom EncodingAESKey must be 43 characters."},
      {std::string(42, 'A') + "*", "WeCom EncodingAESKey is not valid Base64."},
      {std::string(41, 'A') + "=A", "WeCom EncodingAESKey is not valid Base64."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wecom::decode_encoding_aes_key({{"encodingAesKey", c.key}}, false).error(), c.error) << c.key;
  // The last character holds four key bits and two unused ones, which the
  // platform's random keys usually set: "D" (000011) gives the key of "A".
  EXPECT_EQ(wecom::decode_encoding_aes_key({{"encodingAesKey", std::string(42, 'A') + "D"}}, false).value(),
            std::string(32, '\0'));
  EXPECT_EQ(wecom::decode_encoding_aes_key({{"encodingAesKey", std::string(42, 'A') + "E"}}, false).value(),
            std::string(31, '\0') + '\x01');
}

class WecomDecrypt : public testing::Test {
 protected:
  json creds = {{"corpId", "corp1"}, {"encodingAesKey", wecom_aes_key_text()}, {"token", "t"}};
  std::string err(const std::string& encrypted, bool zh = false) {
    return wecom::decrypt_message(encrypted, creds, zh).error();
  }
};

TEST(WecomExample, DecryptsThePlatformsExampleMessageAndEcho) {
  using namespace wecom_example;
  auto message = wecom::decrypt_message(kEncrypt, kCredentials, false);
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(*message, kMessage);
  // The URL check of the same documentation: the echostr (percent-encoded as
  // it arrives) opens to the number the platform expects back.
  const std::string query =
      "msg_signature=5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3&timestamp=1409659589&nonce=263014780&echostr="
      "P9nAzCzyDtyTWESHep1vC5X9xho%2FqYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp%2B4RPcs8TgAE7OaBO%2BFZXvnaqQ%3D%3D";
  auto echo = wecom::verify_url(kCredentials, query, false);
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(*echo, "1616140317555161061");
  json other_corp = kCredentials;
  other_corp["corpId"] = "wx0000000000000000";
  EXPECT_EQ(wecom::decrypt_message(kEncrypt, other_corp, false).error(), "WeCom ReceiveId does not match Corp ID.");
}

TEST_F(WecomDecrypt, OpensWhatThePlatformSealsWithEveryPadLength) {
  EXPECT_EQ(*wecom::decrypt_message(wecom_encrypt("<xml>hi</xml>", "corp1"), creds, false), "<xml>hi</xml>");
  EXPECT_EQ(*wecom::decrypt_message(wecom_encrypt("echo", ""), creds, false), "echo");
  for (size_t extra = 0; extra < 32; ++extra) {
    const std::string message(extra + 1, 'm');
    EXPECT_EQ(*wecom::decrypt_message(wecom_encrypt(message, "corp1"), creds, false), message) << extra;
  }
}

TEST_F(WecomDecrypt, RefusesTamperedOrMalformedPayloads) {
  const std::string failed = "Failed to decrypt WeCom message. Check the EncodingAESKey.";
  EXPECT_EQ(err(wecom_encrypt("hi", "other")), "WeCom ReceiveId does not match Corp ID.");
  EXPECT_EQ(err("not base64!"), "WeCom encrypted message is not valid Base64.");
  EXPECT_EQ(err(base64(std::string(16, 'x'))), "WeCom encrypted message is too short.");
  EXPECT_EQ(err(base64(std::string(17, 'x'))), failed);
  std::string zero_pad = wecom_plain("hi", "corp1");
  zero_pad.append(32 - zero_pad.size() % 32, '\0');
  EXPECT_EQ(err(wecom_encrypt_padded(zero_pad)), failed);
  std::string big_pad = wecom_plain("hi", "corp1");
  big_pad.append(64 - big_pad.size() % 64, char(33));
  EXPECT_EQ(err(wecom_encrypt_padded(big_pad)), failed);
  std::string mixed = pad(wecom_plain("hi", "corp1"), 32);
  mixed[mixed.size() - 2] ^= 1;
  EXPECT_EQ(err(wecom_encrypt_padded(mixed)), failed);
  // A length field pointing past the end is refused, not read beyond.
  std::string lying = wecom_plain("hi", "corp1");
  lying[19] = char(200);
  EXPECT_EQ(err(wecom_encrypt_padded(pad(lying, 32))), "WeCom decrypted content length is invalid.");
  EXPECT_EQ(err(wecom_encrypt_padded(pad("short", 32))), "WeCom decrypted content is too short.");
  EXPECT_EQ(err(wecom_encrypt("\xff\xfe", "corp1")), "WeCom decrypted message is not UTF-8 text.");
  EXPECT_EQ(err(wecom_encrypt("hi", "\xff")), "WeCom ReceiveId is not UTF-8 text.");
  EXPECT_EQ(err(wecom_encrypt("hi", "other"), true), "企业微信 ReceiveId 与 Corp ID 不匹配");
}

// ---- Feishu -------------------------------------------------------------

namespace {

json feishu_creds() { return {{"verificationToken", " vt "}, {"encryptKey", "ek"}}; }

json message_event(json message, json extra_header = json::object()) {
  json header = {{"event_type", "im.message.receive_v1"}, {"event_id", "ev1"}, {"token", "vt"}};
  header.update(extra_header);
  return {{"header", header},
          {"event", {{"sender", {{"sender_id", {{"open_id", "ou_abc"}}}}}, {"message", std::move(message)}}}};
}

json text_message(std::string text = "hello") {
  return {{"message_id", "om_1"}, {"chat_id", "oc_1"}, {"chat_type", "p2p"}, {"message_type", "text"},
          {"content", json({{"text", text}}).dump()}};
}

Result<feishu::CallbackDecision> decide(const json& body, bool zh = false) {
  return feishu::decide_callback(body.dump(), feishu_creds(), zh);
}

}  // namespace

TEST(FeishuCallback, ChallengeNeedsTheConfiguredToken) {
  auto ok = decide({{"challenge", " c h "}, {"token", "vt"}});
  EXPECT_EQ(std::get<json>(*ok).dump(), R"({"challenge":" c h "})");
  EXPECT_EQ(decide({{"challenge", "c"}, {"token", "wrong"}}).error(), "Feishu Verification Token validation failed.");
  EXPECT_EQ(decide({{"challenge", "c"}}).error(), "Feishu Verification Token validation failed.");
  EXPECT_EQ(feishu::decide_callback(R"({"challenge":"c","token":"vt"})", json::object(), true).error(),
            "请先配置飞书 Verification Token");
  // The top-level token decides even when the header's would match.
  json body = message_event(text_message());
  body["token"] = "wrong";
  EXPECT_EQ(decide(body).error(), "Feishu Verification Token validation failed.");
  body.erase("token");
  EXPECT_TRUE(std::holds_alternative<feishu::AcceptedMessage>(*decide(body)));
}

TEST(FeishuCallback, EncryptedEnvelopesReplaceTheOuterOne) {
  const std::string inner = R"({"challenge":"abc","token":"vt"})";
  // The same envelope sealed by the openssl command line (key = SHA-256 of
  // "ek", IV = "0123456789abcdef"), with K=$(printf ek | openssl dgst -sha256 -hex | cut -d' ' -f2):
  //   { printf 0123456789abcdef; printf %s "$inner" |
  //     openssl enc -aes-256-cbc -K $K -iv 30313233343536373839616263646566; } | base64 -w0
  const std::string sealed =
      "MDEyMzQ1Njc4OWFiY2RlZqLrM+cZk7GuHYMjAahT/7idTYrOFnMIf1GQA8ScZYEkHppbjCVqu/3i1CNvIKX+7w==";
  ASSERT_EQ(feishu_encrypt("ek", inner), sealed) << "the test's own sealing is off";
  json body = {{"encrypt", sealed}, {"challenge", "outer"}};
  EXPECT_EQ(std::get<json>(*decide(body)).dump(), R"({"challenge":"abc"})");
  // The example of the platform's documentation: key "test key" opens it to
  // "hello world" (past the key and padding checks), which is no event.
  EXPECT_EQ(feishu::decide_callback(R"({"encrypt":"P37w+VZImNgPEO1RBhJ6RtKl7n6zymIbEG1pReEzghk="})",
                                    {{"encryptKey", "test key"}}, false)
                .error(),
            "Decrypted Feishu event is not valid JSON.");
  // Whitespace-only "encrypt" is absent: the outer envelope is used.
  EXPECT_EQ(std::get<json>(*decide({{"encrypt", "  "}, {"challenge", "o"}, {"token", "vt"}})).dump(),
            R"({"challenge":"o"})");

  struct Case {
    std::string encrypt;
    std::string error;
  } cases[] = {
      {"***", "Feishu encrypted event is not valid Base64."},
      {base64(std::string(16, 'i')), "Feishu encrypted event is too short."},
      {base64(std::string(16, 'i') + "abc"), "Failed to decrypt Feishu event. Check the Encrypt Key."},
      {feishu_encrypt("other key", inner), "Failed to decrypt Feishu event. Check the Encrypt Key."},
      {feishu_encrypt("ek", "\xff\xfe"), "Decrypted Feishu event is not UTF-8 text."},
      {feishu_encrypt("ek", "not json"), "Decrypted Feishu event is not valid JSON."},
  };
  for (const auto& c : cases) EXPECT_EQ(decide({{"encrypt", c.encrypt}}).error(), c.error) << c.encrypt;
  EXPECT_EQ(feishu::decide_callback(json({{"encrypt", "abcd"}}).dump(), json::object(), false).error(),
            "Missing channel configuration item encryptKey");
}

TEST(FeishuCallback, FiltersEventsAndMessageTypes) {
  EXPECT_EQ(std::get<json>(*decide(message_event(text_message(), {{"event_type", "im.chat.updated_v1"}}))).dump(),
            R"({"code":0,"msg":"ignored"})");
  json image = text_message();
  image["message_type"] = "image";
  EXPECT_EQ(std::get<json>(*decide(message_event(image))).dump(), R"({"code":0,"msg":"unsupported message type"})");
  EXPECT_EQ(decide({{"token", "vt"}}).error(), "Feishu event is missing header.");
}

TEST(FeishuCallback, ReadsTheMessageFields) {
  auto first = std::get<feishu::AcceptedMessage>(*decide(message_event(text_message("  hi  "))));
  EXPECT_EQ(first.content, "hi");
  EXPECT_EQ(first.message_id, "om_1");
  EXPECT_EQ(first.chat_id, "oc_1");
  EXPECT_FALSE(first.group);
  EXPECT_TRUE(first.mentioned);
  EXPECT_EQ(first.identity.id, "ou_abc");

  json group = text_message();
  group["chat_type"] = "group";
  EXPECT_FALSE(std::get<feishu::AcceptedMessage>(*decide(message_event(group))).mentioned);
  group["mentions"] = json::array({json::object()});
  EXPECT_TRUE(std::get<feishu::AcceptedMessage>(*decide(message_event(group))).mentioned);
  group["mentions"] = nullptr;
  EXPECT_EQ(decide(message_event(group)).error(), "Feishu callback body is not valid JSON.");

  json no_id = text_message();
  no_id.erase("message_id");
  EXPECT_EQ(std::get<feishu::AcceptedMessage>(*decide(message_event(no_id))).message_id, "ev1");
  json body = message_event(no_id);
  body["header"].erase("event_id");
  EXPECT_EQ(decide(body).error(), "Feishu message is missing message_id.");

  struct Case {
    std::string content;
    std::string error;
  } cases[] = {{R"({"text":"   "})", "Feishu text message is empty."},
               {"{}", "Feishu text message is empty."},
               {"plain words", "Feishu text message content is invalid."},
               {"", "Feishu text message content is invalid."}};
  for (const auto& c : cases) {
    json m = text_message();
    m["content"] = c.content;
    EXPECT_EQ(decide(message_event(m)).error(), c.error) << c.content;
  }
  EXPECT_EQ(feishu::decide_callback(R"({"token":"vt","token":"vt","challenge":"c"})", feishu_creds(), false).error(),
            "Feishu callback body is not valid JSON.");
}

TEST(FeishuCallback, SenderIdentityFallsBackInOrder) {
  using Ids = feishu::SenderId;
  auto identity = [](std::optional<Ids> ids) {
    feishu::Sender sender;
    sender.sender_id = std::move(ids);
    return feishu::pick_sender_id(sender);
  };
  EXPECT_EQ(identity(Ids{" ", "u1", "on_1"}).id_type, "user_id");
  EXPECT_EQ(identity(Ids{std::nullopt, std::nullopt, " on_1 "}).id, "on_1");
  EXPECT_EQ(identity(std::nullopt).id, "feishu_user");
  EXPECT_EQ(feishu::pick_sender_id(std::nullopt).id_type, "open_id");
}
