// The knowledge-store command tests: a real database in a temporary data
// folder (opened as at start-up) behind the real dispatcher, a scripted
// FakeShell for the dialogs, a settable clock, and writers for the rows and
// archive files the tests arrange.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "fakes/fake_shell.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "sessions/session_db.h"
#include "startup/register_commands.h"

namespace kstore_test {

class StoreCommands : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000000;
  /// How long a test waits for an asynchronous answer before it fails.
  static constexpr std::chrono::seconds kAnswerLimit{60};

  void SetUp() override {
    util::set_clock_for_testing([] { return kNow; });
    app_.manage(db_.state_ptr());
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  /// Invokes any command, synchronous or not, and waits for its answer.
  Result<json> call(const std::string& name, const json& args = json::object()) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    bool known = dispatcher_.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) return fail("no answer from " + name);
    return future.get();
  }

  std::string add_base(const std::string& name, int64_t updated_at) {
    std::string id = ids::new_prefixed_id("kb");
    db_.exec("INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?1, ?2, '', 1, ?3)",
             id, name, updated_at);
    return id;
  }

  std::string add_document(const std::string& base_id, const std::string& file_path, int64_t updated_at = 10) {
    std::string id = ids::new_prefixed_id("doc");
    db_.exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, file_type, "
             "created_at, updated_at) VALUES (?1, ?2, 'Title', 'doc.txt', ?3, 'txt', 10, ?4)",
             id, base_id, file_path, updated_at);
    return id;
  }

  void add_chunks(const std::string& document_id, const std::string& base_id, int count,
                  const std::string& content = "chunk text") {
    for (int i = 0; i < count; ++i) {
      db_.exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, chunk_index, "
               "created_at, updated_at) VALUES (?1, ?2, ?3, 't', ?4, ?5, 10, 10)",
               ids::new_prefixed_id("chunk"), document_id, base_id, content, i);
    }
  }

  /// An archive copy where the importer would put it.
  std::filesystem::path add_archive_file(const std::string& base_slug, const std::string& doc_slug,
                                         const std::string& name = "doc.txt") {
    return db_.make_file("knowledge/sources/" + base_slug + "/" + doc_slug + "/" + name, "archived");
  }

  int64_t count(const std::string& sql, const std::string& param = {}) {
    return param.empty() ? db_.count(sql) : db_.count(sql, param);
  }

  testdb::SessionDb db_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  app::AppHandle app_{shell_};
  app::Dispatcher dispatcher_{startup::build_command_table(), app_};
};

}  // namespace kstore_test
