// The rebuild of an old knowledge index as a start-up job: the program keeps
// answering commands (and searches) while it runs, and the page learns how
// far it is.
#include "startup/index_rebuild_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "knowledge/chunk_search.h"
#include "platform/clock.h"
#include "startup/register_commands.h"
#include "support/command_state_test.h"

namespace {

using namespace std::chrono_literals;

/// Holds the job inside its first progress event after a batch, until the
/// test lets it go on: the rebuild is then certainly half done.
class PausingShell : public FakeShell {
 public:
  void emit(const std::string& event, const json& payload) override {
    FakeShell::emit(event, payload);
    if (event != boot::kIndexProgressEvent || payload.value("done", 0) == 0 || payload.value("finished", false)) return;
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_paused() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
};

class IndexRebuildJob : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { startup::register_all_commands(table); }

  void SetUp() override {
    shell_ = pausing_;
    *app_ = app::AppHandle(shell_);
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) VALUES "
         "('doc_1', 'kb_default', 'Contracts', 1, 1)");
    for (int i = 0; i < 60; ++i) {
      exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, created_at, updated_at) "
           "VALUES ('chunk_" + std::to_string(i) + "', 'doc_1', 'kb_default', 'Contracts', '第" + std::to_string(i) +
           "条 双方应当遵守合同条款 clause" + std::to_string(i) + "', 1, 1)");
    }
    // The index as an older version left it.
    exec("DROP TABLE knowledge_chunks_fts; CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5(title, content, "
         "source, content=knowledge_chunks, content_rowid=rowid); "
         "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')");
  }

  void TearDown() override {
    pausing_->release();
    CommandStateTest::TearDown();
  }

  size_t search(const std::string& query) {
    return with_db([&](sqlite::Connection& db) {
      auto found = knowledge::search_local_chunks(db, query, 100, {"kb_default"});
      EXPECT_TRUE(found.ok()) << found.error();
      return found.value_or({}).size();
    });
  }

  std::shared_ptr<PausingShell> pausing_ = std::make_shared<PausingShell>();
};

TEST_F(IndexRebuildJob, CommandsAndSearchesAreAnsweredWhileItRuns) {
  boot::start_index_rebuild(*app_, db_file(), 0ms, 1200);
  ASSERT_TRUE(pausing_->wait_paused());

  // Half rebuilt: commands answer, reading and writing.
  util::Stopwatch timer;
  auto bases = invoke("list_knowledge_bases");
  ASSERT_TRUE(bases.ok()) << bases.error();
  auto chunks = invoke("list_knowledge_chunks", {{"documentId", "doc_1"}});
  ASSERT_TRUE(chunks.ok()) << chunks.error();
  EXPECT_EQ(chunks->size(), 60u);
  for (const char* id : {"chunk_0", "chunk_59"}) {  // one already in the new index, one not yet
    auto edited = invoke("update_knowledge_chunk",
                         {{"id", id}, {"input", {{"title", "Contracts"}, {"content", "保密义务条款"}, {"enabled", true}}}});
    ASSERT_TRUE(edited.ok()) << edited.error();
  }
  // Searches answer from the old index and the substring match meanwhile.
  EXPECT_EQ(search("clause7"), 1u);
  EXPECT_EQ(search("合同"), 58u);
  EXPECT_EQ(search("保密义务"), 2u);
  EXPECT_LT(timer.elapsed_ms(), 20000);

  pausing_->release();
  ASSERT_TRUE(shell_->wait_until([](const FakeShell& s) {
    auto events = s.events_named(std::string(boot::kIndexProgressEvent));
    return !events.empty() && events.back().payload.value("finished", false);
  }, 60s));
  auto events = shell_->events_named(std::string(boot::kIndexProgressEvent));
  int64_t previous = -1;
  for (const auto& event : events) {
    EXPECT_GE(event.payload.value("done", int64_t{-1}), previous);
    previous = event.payload.value("done", int64_t{-1});
  }
  EXPECT_EQ(events.back().payload, boot::index_progress_payload(60, 60, true));

  // The new index holds every change made while it was built.
  EXPECT_EQ(search("合同"), 58u);
  EXPECT_EQ(search("保密"), 2u);
  EXPECT_EQ(search("clause59"), 0u);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

}  // namespace
