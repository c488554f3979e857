// The shared application state (support::CommandStateTest) whose active
// provider is the fake provider, with one agent and one session: what the
// engine tests send messages through. Provider bounds are short so a fault
// ends a test with an error instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/generation_registry.h"
#include "chat/generation_options.h"
#include "chat/send.h"
#include "fakes/fake_provider.h"
#include "platform/ids.h"
#include "sessions/history.h"
#include "startup/register_commands.h"
#include "support/command_state_test.h"
#include "support/state_rows.h"

namespace engine_test {

using namespace std::chrono_literals;
using fakes::ScriptedResponse;

using support::kCompletions;

/// Capabilities of the test agent: safe skills and network only; no
/// compression, memory or knowledge, so nothing else calls the provider.
inline constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

/// One SSE payload carrying a piece of reply text.
inline std::string piece(std::string_view content) { return support::sse_piece(content); }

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

class EngineDb : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { startup::register_all_commands(table); }

  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    db.set_language("en");
    db.point_providers_at(fake.base_url(), " sk-test ");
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

  /// The session's whole message list as stored now, oldest first.
  std::vector<history::ChatMessage> listed() {
    auto conn = db.state().db.lock();
    auto loaded = history::load_session_messages(**conn, session);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? loaded.take_value() : std::vector<history::ChatMessage>{};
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

  support::StateRows db{state_, data_dir()};
  fakes::FakeProvider fake;
  std::shared_ptr<FakeShell>& shell = shell_;
  app::AppHandle& app = *app_;
  chat::GenerationOptions options;
  std::string agent;
  std::string session;
  std::string request_id = "request_" + ids::new_uuid();
};

}  // namespace engine_test
