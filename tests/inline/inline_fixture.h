// A real database in a temporary folder behind the real dispatcher (the
// session fixture), plus writers for the task, knowledge and attachment rows
// these command tests arrange, and a settable wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/ids.h"
#include "sessions/session_db.h"

namespace inline_test {

// The writers insert rows by SQL instead of going through commands, so a test controls the exact
// column values; columns they don't name keep what the schema gives them.
class InlineCommands : public ::testing::Test {
 protected:
  // Far above the small stamps the writers use (1, 5 and 10), so a column equal to kNow after a
  // call was not put there by a writer.
  static constexpr int64_t kNow = 1700000000000;

  // A derived fixture that overrides this must call it first. The lambda needs no capture because
  // kNow is a static constant.
  void SetUp() override {
    util::set_clock_for_testing([] { return kNow; });
  }
  // The clock is set through a free function and not held by the fixture, so it is reset here to
  // keep the fixed time out of later tests.
  void TearDown() override { util::set_clock_for_testing({}); }

  // Failures come back in the Result and are not asserted here, so tests can check refusals as
  // well as answers.
  Result<json> call(const std::string& name, const json& args = json::object()) { return commands_.call(name, args); }

  // The caller picks updated_at because the list order depends on it. The flag is an integer, not
  // a bool, so that a test can store a value such as 2.
  std::string add_task(const std::string& name, int64_t updated_at, std::optional<std::string> agent_id = std::nullopt,
                       int64_t enabled = 1) {
    std::string id = ids::new_prefixed_id("task");
    db_.exec("INSERT INTO tasks (id, name, enabled, agent_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 5, ?5)",
             id, name, enabled, agent_id, updated_at);
    return id;
  }

  // One stamp fills both started_at and created_at, since ?4 is used twice.
  void add_task_run(const std::string& task_id, const std::string& status, int64_t created_at) {
    db_.exec("INSERT INTO task_runs (id, task_id, status, started_at, created_at) VALUES (?1, ?2, ?3, ?4, ?4)",
             ids::new_prefixed_id("task_run"), task_id, status, created_at);
  }

  std::string add_document(const std::string& file_path, const std::string& file_type = "pdf",
                           const std::string& source_url = "") {
    std::string id = ids::new_prefixed_id("doc");
    // The numbers follow the bound values, where source_url (?3) comes before file_type (?4), the
    // reverse of the parameter order.
    db_.exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, source_url, "
             "file_type, created_at, updated_at) VALUES (?1, 'kb_default', 'Title', 'doc.pdf', ?2, ?3, ?4, 10, 10)",
             id, file_path, source_url, file_type);
    return id;
  }

  void add_chunk(const std::string& document_id, int64_t enabled = 1, const std::string& source = "") {
    db_.exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, source, enabled, "
             "created_at, updated_at) VALUES (?1, ?2, 'kb_default', 't', 'c', ?3, ?4, 10, 10)",
             ids::new_prefixed_id("chunk"), document_id, source, enabled);
  }

  // Stores the path as given and creates no file. Leaving out message_id makes the row a draft.
  std::string add_attachment(const std::string& session_id, const std::string& local_path,
                             std::optional<std::string> message_id = std::nullopt) {
    std::string id = ids::new_prefixed_id("attachment");
    db_.exec("INSERT INTO message_attachments (id, message_id, session_id, local_path, status, created_at) "
             "VALUES (?1, ?2, ?3, ?4, 'parsed', 1)",
             id, message_id, session_id, local_path);
    return id;
  }

  testdb::SessionDb db_;
  // Built from db_, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  testdb::Commands commands_{db_};
};

}  // namespace inline_test
