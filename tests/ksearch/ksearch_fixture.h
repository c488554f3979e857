// The knowledge search, item, source and export tests share this: a real
// database in a temporary data directory behind the real dispatcher, the
// real HTTP client, writers for the knowledge rows a test arranges, and a
// bounded wait for asynchronous commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "sessions/session_db.h"
#include "startup/register_commands.h"

namespace ksearch_test {

class KnowledgeTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000000;

  void SetUp() override {
    // Stored times become exact values a test can compare. The override outlives the test object,
    // so TearDown clears it, including one a test set itself.
    util::set_clock_for_testing([] { return kNow; });
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    db_.state().http_client = client.value();
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  /// Runs a command through the real dispatcher and waits (bounded) for its
  /// answer, so synchronous and asynchronous commands read alike.
  Result<json> call(std::string_view name, const json& args = json::object()) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<json>> answer;
    };
    // Shared with the callback, so an answer that comes after the timeout still finds a live slot.
    auto slot = std::make_shared<Slot>();
    // The callback may run inside invoke, so the slot's mutex is not taken until invoke has
    // returned; holding it here would deadlock.
    bool known = dispatcher_.invoke(name, args, [slot](Result<json> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
      slot->done.notify_all();
    });
    if (!known) return fail("unknown command " + std::string(name));
    std::unique_lock lock(slot->mutex);
    // The predicate is checked before waiting, so an answer that is already there returns at once
    // and its earlier notify is not missed.
    if (!slot->done.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); })) {
      return fail("no answer in time");
    }
    return std::move(*slot->answer);
  }

  // An empty id is replaced by a generated one; a fixed id lets a test decide how ties sort. The
  // creation time is 5 for each base.
  std::string add_base(const std::string& name, int64_t updated_at = 10, std::string id = {}) {
    if (id.empty()) id = ids::new_prefixed_id("kb");
    db_.exec("INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, 5, ?4)",
             id, name, name + " notes", updated_at);
    return id;
  }

  struct Doc {
    std::string base = "kb_default";
    std::string title = "Doc";
    std::string file_name = "doc.txt";
    std::string file_path = {};
    std::string file_type = "txt";
    int64_t updated_at = 10;
  };
  // The creation time is fixed at 7, so a test that needs another order by creation must update
  // the row afterwards.
  std::string add_document(const Doc& doc) {
    std::string id = ids::new_prefixed_id("doc");
    db_.exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, file_type, "
             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 7, ?7)",
             id, doc.base, doc.title, doc.file_name, doc.file_path, doc.file_type, doc.updated_at);
    return id;
  }
  std::string add_document(const std::string& base = "kb_default") { return add_document(Doc{.base = base}); }

  struct Chunk {
    std::string title = "Chunk";
    std::string content = "text";
    std::string source = {};
    int64_t updated_at = 10;
    int64_t chunk_index = 0;
    int64_t enabled = 1;
  };
  /// A chunk of `document_id`, in that document's base.
  std::string add_chunk(const std::string& document_id, const Chunk& chunk) {
    std::string id = ids::new_prefixed_id("chunk");
    // The base is selected from the document's row, so the two can't disagree. An unknown document
    // inserts no row, though an id is still returned. The one content value fills both content
    // columns.
    db_.exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, "
             "source, chunk_index, enabled, created_at, updated_at) SELECT ?1, ?2, knowledge_base_id, ?3, ?4, ?4, ?5, "
             "?6, ?7, 3, ?8 FROM knowledge_documents WHERE id = ?2",
             id, document_id, chunk.title, chunk.content, chunk.source, chunk.chunk_index, chunk.enabled,
             chunk.updated_at);
    return id;
  }

  // Order matters: members are built from top to bottom, app_ reads shell_ and db_, and
  // dispatcher_ takes app_.
  testdb::SessionDb db_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  app::AppHandle app_ = [this] {
    app::AppHandle handle(shell_);
    handle.manage(db_.state_ptr());
    return handle;
  }();
  app::Dispatcher dispatcher_{startup::build_command_table(), app_};
};

}  // namespace ksearch_test
