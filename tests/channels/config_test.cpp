// Channel configurations: reading credentials, normalising for storage, the
// credential check of an enabled channel, and the type labels.
#include <gtest/gtest.h>

#include "channels/channel_config.h"
#include "channels/channel_record.h"
#include "sessions/channel_label.h"

namespace channels_test {
namespace {

using channels::commands::normalize_config_json;
using channels::commands::validate_credentials;

// Blank text counts as an empty object. A nested "credentials" value is used only when it is
// itself an object; otherwise the whole parsed value comes back, even an array or an object whose
// "credentials" is a string.
TEST(ChannelConfig, CredentialsComeFromTheCredentialsObjectOrTheWholeValue) {
  struct Case {
    const char* config;
    const char* expected;
  };
  for (auto c : std::vector<Case>{{"  ", "{}"},
                                  {R"({"credentials":{"appId":"a"},"x":1})", R"({"appId":"a"})"},
                                  {R"({"credentials":"text","appId":"top"})", R"({"credentials":"text","appId":"top"})"},
                                  {"[1,2]", "[1,2]"}}) {
    auto creds = channels::parse_channel_credentials(c.config, false);
    ASSERT_TRUE(creds.ok()) << c.config;
    // Comparing dumped text makes spacing and key order part of the check.
    EXPECT_EQ(jsonx::dump(creds.value()), c.expected) << c.config;
  }
  EXPECT_EQ(channels::parse_channel_credentials("{x", false).error(), "Channel configuration must be valid JSON.");
}

// Normalising sorts keys at every nesting level and drops the spaces, so equal settings written
// differently are stored as the same text.
TEST(ChannelConfig, NormalisedFormIsCompactWithSortedKeys) {
  EXPECT_EQ(normalize_config_json(" ", false).value(), "{}");
  EXPECT_EQ(normalize_config_json(R"({ "b": 1, "a": { "d": "x", "c": [ 1 ] } })", false).value(),
            R"({"a":{"c":[1],"d":"x"},"b":1})");
  // A repeated key is no error: the later value replaces the earlier one.
  EXPECT_EQ(normalize_config_json(R"({"a":1,"a":2})", false).value(), R"({"a":2})");
  // Stricter than reading credentials, which accepts a top-level array.
  EXPECT_EQ(normalize_config_json("[1]", false).error(), "Channel configuration must be a JSON object.");
  // The flag selects the message language: true gives Chinese, false English.
  EXPECT_EQ(normalize_config_json("nope", true).error(), "频道配置必须是有效 JSON");
}

TEST(ChannelConfig, EnabledChannelsNeedTheirCredentials) {
  // 43 Base64 characters carry 258 bits, which is 32 bytes and two bits over. The letter a encodes
  // 26 (011010), so those two spare bits are not zero, and such a key must still pass.
  const std::string aes43(43, 'a');
  struct Case {
    std::string type;
    json config;
    std::string error;  // "" = passes
  };
  // The first missing item is the one reported: the first row lacks appSecret and
  // verificationToken, yet names appSecret. Whitespace and non-string values count as missing, and
  // credentials may sit at the top level. For the key, length is checked before content: 42
  // letters plus "*" make 43 characters, so that row reaches the Base64 error. SaleSmartly accepts
  // verifyToken when webhookSecret is absent.
  std::vector<Case> cases = {
      {"feishu", {{"credentials", {{"appId", "a"}}}}, "Missing channel configuration item appSecret"},
      {"feishu", {{"credentials", {{"appId", "a"}, {"appSecret", "  "}, {"verificationToken", "v"}}}},
       "Missing channel configuration item appSecret"},
      {"feishu", {{"credentials", {{"appId", "a"}, {"appSecret", 5}, {"verificationToken", "v"}}}},
       "Missing channel configuration item appSecret"},
      {"feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "v"}}, ""},
      {"wechat_work",
       {{"corpId", "c"}, {"agentId", "1"}, {"secret", "s"}, {"token", "t"}, {"encodingAesKey", std::string(42, 'a')}},
       "WeCom EncodingAESKey must be 43 characters."},
      {"wechat_work",
       {{"corpId", "c"}, {"agentId", "1"}, {"secret", "s"}, {"token", "t"}, {"encodingAesKey", std::string(44, 'a')}},
       "WeCom EncodingAESKey must be 43 characters."},
      {"wechat_work",
       {{"corpId", "c"}, {"agentId", "1"}, {"secret", "s"}, {"token", "t"}, {"encodingAesKey", std::string(42, 'a') + "*"}},
       "WeCom EncodingAESKey is not valid Base64."},
      {"wechat_work", {{"corpId", "c"}, {"agentId", "1"}, {"secret", "s"}, {"token", "t"}, {"encodingAesKey", aes43}},
       ""},
      {"salesmartly", {{"accessToken", "t"}}, "SaleSmartly webhook secret is missing. Save the channel configuration again."},
      {"salesmartly", {{"accessToken", "t"}, {"webhookSecret", ""}, {"webhookToken", "w"}},
       "SaleSmartly webhook secret is missing. Save the channel configuration again."},
      {"salesmartly", {{"accessToken", "t"}, {"verifyToken", "v"}}, ""},
      {"wechat_personal", json::object(), ""},
      {"qq", json::array(), ""},
  };
  for (const auto& c : cases) {
    auto status = validate_credentials(c.type, true, c.config, false);
    EXPECT_EQ(status.ok() ? std::string() : status.error(), c.error) << c.type << " " << c.config.dump();
  }
  // The same empty object fails once the channel is enabled, as the next check shows.
  EXPECT_TRUE(validate_credentials("feishu", false, json::object(), false).ok());
  EXPECT_EQ(validate_credentials("feishu", true, json::object(), true).error(), "缺少频道配置项 appId");
}

TEST(ChannelConfig, TypeLabelsMatchExactly) {
  EXPECT_EQ(history::channel_type_label("feishu", true), "飞书");
  EXPECT_EQ(history::channel_type_label("wechat_work", false), "WeCom");
  // Lookup neither folds case nor trims, so near misses yield no label.
  EXPECT_FALSE(history::channel_type_label("Feishu", false));
  EXPECT_FALSE(history::channel_type_label(" qq", false));
  channels::Channel odd;
  odd.channel_type = "local";
  odd.name = "  Mine ";
  // The user's own name is kept for this type, without its outer spaces.
  EXPECT_EQ(channels::commands::localize_channel_name(odd, true).name, "Mine");
}

}  // namespace
}  // namespace channels_test
