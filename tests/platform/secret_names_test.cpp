// The one credential-name rule: whole words decide, never fragments.
#include "platform/secret_names.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretNames, WordsSplitAtSeparatorsAndCaseChanges) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(secrets::name_words("X-Api-Key"), (Words{"x", "api", "key"}));
  EXPECT_EQ(secrets::name_words("tenantAccessToken"), (Words{"tenant", "access", "token"}));
  EXPECT_EQ(secrets::name_words("HTTPServer2Key"), (Words{"http", "server2", "key"}));
  EXPECT_EQ(secrets::name_words("--OPENAI_API_KEY."), (Words{"openai", "api", "key"}));
  EXPECT_EQ(secrets::name_words("::"), Words{});
}

TEST(SecretNames, CredentialsByWholeWordsOnly) {
  // Every name the log masked by its fixed list, the forms providers and
  // platforms use, and the environment names servers expect.
  for (const char* name :
       {"api_key", "apikey", "apiKey", "api-key", "x-api-key", "X-Goog-Api-Key", "key", "authorization",
        "Proxy-Authorization", "access_token", "accessToken", "refresh_token", "refreshToken", "tenant_access_token",
        "tenantAccessToken", "token", "secret", "client_secret", "app_secret", "appSecret", "corpsecret",
        "webhookSecret", "password", "passwd", "PGPASSWORD", "DB_PASS", "MYSQL_PWD", "pwd_admin", "AUTH_HEADER",
        "AWS_SECRET_ACCESS_KEY", "AWS_CREDENTIALS", "Cookie", "Set-Cookie", "csrftoken", "X-CSRF-Token",
        "encodingAesKey", "encryptKey", "verificationToken", "botToken", "X-Csrftoken", "x_apptoken",
        "user.accesstoken", "proxyauthorization", "GITHUB_OAUTHTOKEN"}) {
    EXPECT_TRUE(secrets::is_secret_name(name)) << name;
  }
  // Fragments inside other words, counts and ids, and the working folder.
  for (const char* name : {"monkey", "keyboard", "X-Passthrough", "hotkey", "bypass", "max_tokens", "token_count",
                           "tokenizer", "secretary", "access_key_id", "appId", "corpId", "agentId", "PWD", "OLDPWD",
                           "PATH", "REGION", "", "=", "model"}) {
    EXPECT_FALSE(secrets::is_secret_name(name)) << name;
  }
}

}  // namespace
