#include "logs/redact.h"

#include <gtest/gtest.h>

#include "logs/log.h"

namespace {

struct MaskCase {
  const char* name;
  const char* message;
  const char* masked;
};

const MaskCase kMaskCases[] = {
    {"query-string pair keeps the next pair", "request failed: api_key=sk-123&model=gpt-4",
     "request failed: api_key=[REDACTED]&model=gpt-4"},
    {"JSON key: quoted value replaced with its quotes, comma inside kept out",
     R"({"api_key": "sk-1,2", "model":"x"})", R"({"api_key": [REDACTED], "model":"x"})"},
    {"single-quoted password", "login password='p a;ss' then retry", "login password=[REDACTED] then retry"},
    {"escaped quote does not end the value", R"(password="a\"b c" tail)", "password=[REDACTED] tail"},
    {"unclosed quote runs to the end", R"(token="abc def)", "token=[REDACTED]"},
    {"Authorization header with Bearer, any case", "header AUTHORIZATION: bearer abc.def",
     "header AUTHORIZATION: [REDACTED]"},
    {"bare bearer keeps the semicolon", "sent with bEaReR tok123; retry", "sent with Bearer [REDACTED]; retry"},
    {"prompt value ends at the first space", "prompt: hello world", "prompt: [REDACTED_CONTENT] world"},
    {"secret with colon at the very end", "missing secret:", "missing secret:[REDACTED]"},
    {"white space around the separator stays", "api_key = abc x", "api_key = [REDACTED] x"},
    {"Unicode white space after the separator", "token:\u3000abc", "token:\u3000[REDACTED]"},
    {"a key word without a separator is prose", "the token expired; tokens left", "the token expired; tokens left"},
    {"JSON key matched bare is left alone", R"({"tenant_access_token":"t-1"})", R"({"tenant_access_token":[REDACTED]})"},
    {"a word ending in token loses its value", "csrf_token=abc&x=1", "csrf_token=[REDACTED]&x=1"},
    {"content keys: messages array and nested content", R"("messages": [{"role":"user","content":"hi"}])",
     R"("messages": [REDACTED_CONTENT],"content":[REDACTED_CONTENT]}])"},
    // A key that also ends a longer key, or repeats in another letter case,
    // meets a value that is already the marker: it must not grow a "]".
    {"camel-case key masked once", "apiKey=abc&x=1", "apiKey=[REDACTED]&x=1"},
    {"key that contains an earlier key", "app_secret=abc, next", "app_secret=[REDACTED], next"},
    {"access token followed by token pass", "access_token=abc", "access_token=[REDACTED]"},
    // A second blank after "Bearer" must not leave the token in the clear.
    {"double blank after Bearer in a header", "Authorization: Bearer  sk-live", "Authorization: [REDACTED]"},
    {"double blank after a bare bearer", "using bearer \tsk-live now", "using Bearer [REDACTED] now"},
    // Credentials a provider address may carry.
    {"user info and api-key in a provider address",
     "stream: POST http://user:pa55@10.0.0.1:8080/v1/chat/completions?api-key=sk-9&v=2 model=m",
     "stream: POST http://[REDACTED]@10.0.0.1:8080/v1/chat/completions?api-key=[REDACTED]&v=2 model=m"},
    {"user info without a path, twice", "from https://a@h1 to https://b:c@h2?key=k",
     "from https://[REDACTED]@h1 to https://[REDACTED]@h2?key=[REDACTED]"},
    {"key header", "x-api-key: abc123 sent", "x-api-key: [REDACTED] sent"},
    {"passwd", "db passwd=hunter2 ok", "db passwd=[REDACTED] ok"},
    {"an @ in the path or a bare mail address is no user info", "GET http://h/a@b for me@example.com",
     "GET http://h/a@b for me@example.com"},
    // Names are judged whole: a key inside another word is no key.
    {"fragments of secret words stay", "monkey=1&keyboard=us X-Passthrough: on max_tokens=5 token_count: 3",
     "monkey=1&keyboard=us X-Passthrough: on max_tokens=5 token_count: 3"},
    // Compound names glued from words still end the way their secret does.
    {"compound header and field names",
     "X-Csrftoken: c1 x_apptoken=a2 user.accesstoken=a3 proxyauthorization: Basic dXNlcg== x=1",
     "X-Csrftoken: [REDACTED] x_apptoken=[REDACTED] user.accesstoken=[REDACTED] proxyauthorization: [REDACTED] "
     "x=1"},
    {"environment and header forms", "OPENAI_API_KEY=sk-1 Proxy-Authorization: Basic dXNlcg== client_secret=s",
     "OPENAI_API_KEY=[REDACTED] Proxy-Authorization: [REDACTED] client_secret=[REDACTED]"},
    {"quoted name, blanks before the colon", R"({"apiKey" : "v", 'X-Api-Key':'w'})",
     R"({"apiKey" : [REDACTED], 'X-Api-Key':[REDACTED]})"},
    {"a quote that does not close the name is no name", R"(say token": 1)", R"(say token": 1)"},
    {"times and addresses are no names", "at 12:30:45 to http://h:8080/x", "at 12:30:45 to http://h:8080/x"},
};

TEST(Redact, MasksSecretsContentAndBearerTokens) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logs::redact(c.message), c.masked);
  }
}

TEST(Redact, SingleKeyPassLeavesOtherKeysAlone) {
  EXPECT_EQ(logs::redact_key("password=a token=b", "password", "***"), "password=*** token=b");
  EXPECT_EQ(logs::redact_key("x='1' \"x\":2 x=3", "x", "#"), "x=# \"x\":# x=#");
  EXPECT_EQ(logs::redact_key("anything=1", "", "#"), "anything=1");
}

TEST(NormalizeLevel, MapsEveryInputToOneOfThreeLevels) {
  const std::pair<const char*, const char*> cases[] = {
      {"warning", "WARN"}, {" Warn\t", "WARN"}, {"WARNING", "WARN"}, {"error", "ERROR"}, {"ERROR ", "ERROR"},
      {"INFO", "INFO"},    {"debug", "INFO"},   {"", "INFO"},        {"errors", "INFO"}, {"\u3000warn", "WARN"},
  };
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(logs::normalize_level(level), expected);
  }
}

}  // namespace
