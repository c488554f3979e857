// A session database with the fake provider as the active model, for the
// compression, status, memory and paging tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/http_client.h"
#include "sessions/session_db.h"

namespace context_test {

inline constexpr const char* kCompletions = "/v1/chat/completions";

inline std::string caps_with(bool context_compression, bool memory) {
  return std::string(R"({"deepThinking":true,"knowledge":true,"memory":)") + (memory ? "true" : "false") +
         R"(,"safeSkills":true,"dangerousSkills":false,"network":true,"workspaceWrite":false,"shell":false,)" +
         R"("contextCompression":)" + (context_compression ? "true" : "false") + R"(,"browser":false})";
}

class ContextDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    db.state().http_client = client.take_value();
    use_provider(fake.base_url() + "//", " sk-ctx ", "ctx-model");
    agent = db.add_agent("Keeper", caps_with(true, true));
    session = db.add_session(agent);
  }

  /// Points every provider row at the given peer (the seeded default is the
  /// active one); keys are stored in the clear, which the reader accepts.
  void use_provider(const std::string& base_url, const std::string& key, const std::string& model) {
    db.exec("UPDATE model_providers SET base_url = ?1, api_key = ?2, model = ?3", base_url, key, model);
  }

  /// Dialogue messages of the given sizes (characters of "x"), alternating
  /// user and assistant, created at 1000, 1001, ...; returns their ids.
  std::vector<std::string> add_dialogue(const std::string& session_id, const std::vector<size_t>& sizes,
                                        int64_t first_time = 1000) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
      ids.push_back(db.add_message(session_id, i % 2 == 0 ? "user" : "assistant", std::string(sizes[i], 'x'),
                                   first_time + static_cast<int64_t>(i)));
    }
    return ids;
  }

  void add_summary(const std::string& session_id, const std::string& text, const std::string& covered_id,
                   int64_t covered_at, int64_t merged) {
    db.exec("INSERT INTO session_context_summaries (session_id, summary, covered_until_message_id, "
            "covered_until_created_at, source_message_count, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1)",
            session_id, text, covered_id, covered_at, merged);
  }

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& event : shell.events_named(name)) out.push_back(event.payload);
    return out;
  }

  testdb::SessionDb db;
  FakeShell shell;
  fakes::FakeProvider fake;
  std::string agent;
  std::string session;
};

inline std::vector<size_t> repeat(size_t count, size_t size) { return std::vector<size_t>(count, size); }

}  // namespace context_test
