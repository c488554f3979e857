// A session database whose active provider is the fake provider, with an
// application handle around a recording shell: what the engine tests send
// messages through. Provider bounds are short so a fault ends a test with an
// error instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/generation_registry.h"
#include "chat/generation_options.h"
#include "chat/send.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "sessions/session_db.h"

namespace engine_test {

using namespace std::chrono_literals;
using fakes::ScriptedResponse;

inline constexpr const char* kCompletions = "/v1/chat/completions";

/// Capabilities of the test agent: safe skills and network only; no
/// compression, memory or knowledge, so nothing else calls the provider.
inline constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

/// One SSE payload carrying a piece of reply text.
inline std::string piece(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + jsonx::dump(json(content)) + "}}]}";
}

/// A non-streamed decision reply with the given message object.
inline ScriptedResponse decision(const json& message) {
  return ScriptedResponse::json_answer(200, {{"choices", json::array({{{"index", 0}, {"message", message}}})}});
}

/// A decision that calls one tool.
inline ScriptedResponse tool_call_decision(const std::string& id, const std::string& name,
                                           const std::string& arguments, const std::string& content = "") {
  json call = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return decision({{"role", "assistant"}, {"content", content}, {"tool_calls", json::array({call})}});
}

inline ScriptedResponse text_decision(const std::string& content) {
  return decision({{"role", "assistant"}, {"content", content}});
}

class EngineDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    db.state().http_client = client.take_value();
    db.exec("UPDATE model_providers SET base_url = ?1, api_key = ?2, model = ?3", fake.base_url() + "/", " sk-test ",
            "fake-model");
    agent = db.add_agent("Helper", kPlainCaps);
    session = db.add_session(agent, "New Session");
    options.stream_timeouts = {5s, 20s};
    options.completion_timeouts = {5s, 20s};
  }

  Result<chat::commands::GenerationRunResult> send(const std::string& content) {
    return chat::commands::send_user_message(app, session, content, request_id, db.state(), options);
  }

  std::future<Result<chat::commands::GenerationRunResult>> send_async(const std::string& content) {
    return std::async(std::launch::async, [this, content] { return send(content); });
  }

  /// The chat_delta payloads of this fixture's request, in emission order.
  std::vector<json> deltas() const {
    std::vector<json> out;
    for (const auto& event : shell->events_named("chat_delta")) {
      if (event.payload["requestId"] == request_id) out.push_back(event.payload);
    }
    return out;
  }

  /// Each delta as one word: its phase for steps, the text for pieces,
  /// "<done>" for the final delta.
  std::vector<std::string> delta_outline() const {
    std::vector<std::string> out;
    for (const auto& d : deltas()) {
      if (d["done"] == true) {
        out.push_back("<done>");
      } else if (!d["phase"].is_null()) {
        out.push_back("[" + d["phase"].get<std::string>() + "]");
      } else {
        out.push_back(d["delta"].get<std::string>());
      }
    }
    return out;
  }

  /// The stored steps of the request, by sequence: "phase:status".
  std::vector<std::string> stored_steps(const std::string& of_request = {}) {
    std::vector<std::string> out;
    auto conn = db.state().db.lock();
    auto rows = conn.value()->query_all(
        "SELECT phase || ':' || status FROM message_run_steps WHERE request_id = ?1 ORDER BY sequence",
        [](const sqlite::Statement& s) { return s.column_text(0); }, of_request.empty() ? request_id : of_request);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows.value() : out;
  }

  std::vector<fakes::RecordedRequest> completions() const { return fake.requests_to("POST", kCompletions); }

  testdb::SessionDb db;
  fakes::FakeProvider fake;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  chat::GenerationOptions options;
  std::string agent;
  std::string session;
  std::string request_id = "request_" + ids::new_uuid();
};

}  // namespace engine_test
