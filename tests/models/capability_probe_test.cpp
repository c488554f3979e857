// The capability probe against the fake provider: the context-window rules,
// the five probe requests and how their statuses are judged.
#include "models/capability_probe.h"

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "platform/http_client.h"

namespace {

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;
namespace caps = settings::capabilities;

std::shared_ptr<http::Client> client() { return http::Client::create().value(); }

ModelSettings settings_for(const std::string& base_url, const std::string& model) {
  ModelSettings settings;
  settings.baseUrl = base_url;
  settings.apiKey = " sk-probe ";
  settings.model = model;
  return settings;
}

constexpr caps::ProbeTimeouts kShort{2000ms, 2000ms};

TEST(ContextWindow, MetadataKeysInOrderWithStrictIntegers) {
  struct Case {
    const char* label;
    json entry;
    std::optional<int64_t> window;
  };
  const Case cases[] = {
      {"number", {{"context_length", 4096}}, 4096},
      {"text with sign and spaces", {{"context_length", " +8192 "}}, 8192},
      {"fraction skipped", {{"context_length", 8192.0}, {"max_model_len", 2048}}, 2048},
      {"exponent text skipped", {{"contextLength", "8e3"}, {"maxInputTokens", "100"}}, 100},
      {"8k text skipped", {{"context_window", "8k"}}, std::nullopt},
      {"lone sign skipped", {{"context_window", "-"}, {"contextWindow", -5}}, -5},
      {"earlier key wins", {{"maxInputTokens", 1}, {"context_length", 2}}, 2},
      {"only in metadata", {{"metadata", {{"max_input_tokens", 32768}}}}, 32768},
      {"top level before metadata", {{"max_sequence_length", 10}, {"metadata", {{"context_length", 20}}}}, 10},
      {"overflow skipped", {{"context_length", "9223372036854775808"}}, std::nullopt},
      {"most negative fits", {{"context_length", "-9223372036854775808"}}, INT64_MIN},
      {"null and bool", {{"context_length", nullptr}, {"contextLength", true}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(caps::context_window_from_metadata(c.entry), c.window) << c.label;
}

TEST(ContextWindow, NameHints) {
  struct Case {
    const char* model;
    std::optional<int64_t> window;
  };
  const Case cases[] = {
      {"gpt-4-128k-8k", 128000}, {"GPT-4-32K", 32000}, {"m-16k", 16000}, {"m-8k", 8000},
      {"m-64k", 64000},          {"model-4\u212A", std::nullopt},         {"qwen-8\u212A", 8000},
      {"plain", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(caps::context_window_from_name(c.model), c.window) << c.model;
}

TEST(ReasoningByName, Hints) {
  for (const char* yes : {"o3-mini", "O1", "DeepSeek-R1", "claude-thinking", "gpt-5-mini", "my-reasoner", "deepseek-v4"}) {
    EXPECT_TRUE(caps::reasoning_by_name(yes)) << yes;
  }
  for (const char* no : {"gpt-4o", "xo3", "deepseek-chat", ""}) EXPECT_FALSE(caps::reasoning_by_name(no)) << no;
}

TEST(CapabilityProbe, ContextWindowFromTheModelList) {
  struct Case {
    const char* label;
    std::optional<ScriptedResponse> models;  // nullopt: nothing listens
    std::string model;
    std::optional<int64_t> window;
  };
  json listed = {{"data", json::array({{{"id", "Big-Model"}, {"context_length", 999}},
                                       {{"id", "meta"}, {"metadata", {{"max_input_tokens", 4242}}}},
                                       {{"id", "bare-32k"}}})}};
  const Case cases[] = {
      {"404 falls back to the name", ScriptedResponse::text(404, "no"), "x-32k", 32000},
      {"unreachable leaves it unset", std::nullopt, "x-128k", std::nullopt},
      {"metadata of the matching entry", ScriptedResponse::json_answer(200, listed), "meta", 4242},
      {"ids match case-sensitively", ScriptedResponse::json_answer(200, listed), "big-model", std::nullopt},
      {"listed without a limit", ScriptedResponse::json_answer(200, listed), "bare-32k", 32000},
      {"body not JSON", ScriptedResponse::text(200, "<html>"), "x-32k", std::nullopt},
      {"data not a list", ScriptedResponse::json_answer(200, {{"data", "x"}}), "x-16k", 16000},
  };
  for (const Case& c : cases) {
    auto server = std::make_unique<FakeProvider>();
    std::string base = server->base_url();
    server->on("POST", "/v1/chat/completions", ScriptedResponse::chat_completion("OK"));
    if (c.models) {
      server->on("GET", "/v1/models", *c.models);
    } else {
      server.reset();  // the port is closed now
    }
    auto found = caps::probe_capabilities(*client(), settings_for(base, c.model), false, kShort);
    EXPECT_EQ(found.contextWindow, c.window) << c.label;
  }
}

TEST(CapabilityProbe, FiveProbesInOrderJudgedByStatus) {
  FakeProvider server;
  server.on("GET", "/v1/models", ScriptedResponse::text(500, "down"));
  // Answer each probe by what its body asks for.
  server.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method != "POST") return std::nullopt;
    json body = r.json_body();
    if (body.contains("tools")) return ScriptedResponse::chat_completion("OK");
    if (body["messages"][0]["content"].is_array()) return ScriptedResponse::text(400, "no images");
    if (body.contains("response_format")) return ScriptedResponse::text(401, "no");
    if (body["stream"] == true) return ScriptedResponse::sse({"{}"}, 30s);  // status first, body much later
    return ScriptedResponse::text(400, "unknown parameter");
  });
  auto found = caps::probe_capabilities(*client(), settings_for(server.base_url() + "///", "  model-x  "), false, kShort);

  EXPECT_EQ(found.tools, "supported");
  EXPECT_EQ(found.vision, "unsupported");
  EXPECT_EQ(found.jsonMode, "unsupported");
  EXPECT_EQ(found.streaming, "supported");
  EXPECT_EQ(found.reasoning, "unsupported");
  EXPECT_EQ(found.audio, "unknown");
  EXPECT_EQ(found.video, "unknown");
  EXPECT_EQ(found.source, "detected");
  EXPECT_FALSE(found.contextWindow.has_value());
  EXPECT_TRUE(found.checkedAt.has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /v1/models");
  for (const auto& request : seen) EXPECT_EQ(request.header("authorization"), "Bearer sk-probe");
  const char* expected[] = {
      R"({"max_tokens":8,"messages":[{"content":"Reply with OK only.","role":"user"}],"model":"model-x","stream":false,)"
      R"("temperature":0.0,"tool_choice":"auto","tools":[{"function":{"description":"Capability probe","name":)"
      R"("capability_probe","parameters":{"properties":{"ok":{"type":"boolean"}},"required":["ok"],"type":"object"}},)"
      R"("type":"function"}]})",
      R"({"max_tokens":8,"messages":[{"content":[{"text":"Reply with OK only.","type":"text"},{"image_url":{"url":)"
      R"("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mP4/x8AAwAB/2+Bq7YAAAAASUVORK5CYII="},)"
      R"("type":"image_url"}],"role":"user"}],"model":"model-x","stream":false,"temperature":0.0})",
      R"({"max_tokens":16,"messages":[{"content":"Return {\"ok\":true} only.","role":"user"}],"model":"model-x",)"
      R"("response_format":{"type":"json_object"},"stream":false,"temperature":0.0})",
      R"({"max_tokens":8,"messages":[{"content":"Reply with OK only.","role":"user"}],"model":"model-x","stream":true,)"
      R"("temperature":0.0})",
      R"({"max_tokens":8,"messages":[{"content":"Reply with OK only.","role":"user"}],"model":"model-x",)"
      R"("reasoning_effort":"low","stream":false,"temperature":0.0})",
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i + 1].path, "/v1/chat/completions");
    EXPECT_EQ(seen[i + 1].body, expected[i]) << "probe " << i + 1;
  }
}

TEST(CapabilityProbe, RefusalsAreUnsupportedSilenceIsUnknownAndNamesMarkReasoning) {
  FakeProvider refusing;
  refusing.on("POST", "/v1/chat/completions", ScriptedResponse::text(401, "bad key"));
  auto refused = caps::probe_capabilities(*client(), settings_for(refusing.base_url(), "o3-mini"), true, kShort);
  for (const std::string* value : {&refused.tools, &refused.vision, &refused.jsonMode, &refused.streaming}) {
    EXPECT_EQ(*value, "unsupported");
  }
  EXPECT_EQ(refused.reasoning, "supported") << "by name, whatever the probe said";
  auto zh_body = refusing.requests_to("POST", "/v1/chat/completions").at(0).json_body();
  EXPECT_EQ(zh_body["messages"][0]["content"], "请只回复 OK");
  EXPECT_EQ(zh_body["tools"][0]["function"]["description"], "能力探测");

  FakeProvider silent;
  silent.on("GET", "/v1/models", ScriptedResponse::stall());
  silent.on("POST", "/v1/chat/completions", ScriptedResponse::stall());
  auto unanswered = caps::probe_capabilities(*client(), settings_for(silent.base_url(), "m-32k"), false, {100ms, 100ms});
  EXPECT_FALSE(unanswered.contextWindow.has_value()) << "no answer: the name hint is not consulted";
  for (const std::string* value :
       {&unanswered.tools, &unanswered.vision, &unanswered.jsonMode, &unanswered.streaming, &unanswered.reasoning}) {
    EXPECT_EQ(*value, "unknown");
  }
  silent.release_stalls();
}

}  // namespace
