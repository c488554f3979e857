// The repair at start after an unclean end: cut-short work closed as failed,
// leftover files without rows removed, the disk-space reserve made.
#include "startup/unclean_end.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/app_state.h"
#include "db/database.h"
#include "platform/disk_reserve.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

namespace fs = std::filesystem;

// Gives each test a new database file with one agent and the session 's1', which add_run and
// add_step write into their rows. The helpers take the state's lock for one statement at a time,
// so a test ends its own lock scope before it uses them.
class UncleanEnd : public testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    // The data folder is the temporary directory itself, so the sweep looks for knowledge/sources,
    // and puts the reserve, directly below it.
    state_->data_dir_path = temp_.path();
    state_->db_file = temp_.path() / "veltrin.db";
    auto opened = db::open_database(state_->db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    *state_->db.lock().value() = opened.take_value();
    exec("INSERT INTO agents (id, name, created_at, updated_at) VALUES ('agent_1', 'A', 1, 1)");
    exec("INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES ('s1', 'agent_1', 't', 1, 1)");
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  template <class... Params>
  void exec(const std::string& sql, const Params&... params) {
    auto db = state_->db.lock();
    auto done = (*db)->execute(sql, params...);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto db = state_->db.lock();
    return (*db)->query_row(sql, [](const sqlite::Statement& r) { return r.column_text(0); }).value_or("<none>");
  }

  // The request id doubles as the row id, so the expected lists can name runs by it. The update
  // time is separate from the start because the repair works out a cut run's end from it.
  void add_run(const std::string& request, const std::string& status, int64_t started, int64_t updated) {
    exec("INSERT INTO agent_workflow_runs (id, request_id, session_id, status, started_at, created_at, updated_at) "
         "VALUES (?1, ?1, 's1', ?2, ?3, ?3, ?4)",
         request, status, started, updated);
  }
  void add_step(const std::string& id, const std::string& request, const std::string& status) {
    exec("INSERT INTO message_run_steps (id, session_id, request_id, phase, label, status, started_at, created_at, "
         "updated_at) VALUES (?1, 's1', ?2, 'thinking', 'l', ?3, 10, 10, 20)",
         id, request, status);
  }

  TempDir temp_;
  std::shared_ptr<AppState> state_;
};

TEST_F(UncleanEnd, RunningWorkIsClosedAsFailedAndFinishedWorkKeepsItsState) {
  // The last update counts as the end of a cut run: finished_at becomes 160 and latency_ms 160 -
  // 100 = 60. The 999 passed to the repair below must not appear there.
  add_run("req_cut", "running", 100, 160);
  add_step("step_cut", "req_cut", "running");
  add_step("step_cut_done", "req_cut", "done");
  add_run("req_failed", "failed", 100, 200);
  add_step("step_of_failed", "req_failed", "running");  // the page shows it the way its run ended
  // What an earlier version left: its own word for the same repair.
  add_run("req_old", "interrupted", 100, 150);
  // The end, latency and message are already filled in, and the repair must keep them: only the
  // status changes, so the row reads failed:150:50:ended.
  exec("UPDATE agent_workflow_runs SET finished_at = 150, latency_ms = 50, error_message = 'ended' "
       "WHERE id = 'req_old'");
  add_step("step_old", "req_old", "interrupted");
  exec("INSERT INTO tasks (id, name, created_at, updated_at) VALUES ('task_1', 'T', 1, 1)");
  exec("INSERT INTO task_runs (id, task_id, status, started_at, created_at) VALUES ('tr_cut', 'task_1', 'running', 5, "
       "5)");
  exec("INSERT INTO task_runs (id, task_id, status, started_at, created_at) VALUES ('tr_ok', 'task_1', 'success', 5, "
       "5)");
  exec("INSERT INTO task_runs (id, task_id, status, error_message, started_at, created_at) VALUES ('tr_old', "
       "'task_1', 'interrupted', 'ended', 5, 5)");

  startup::InterruptedWork work;
  {
    auto db = state_->db.lock();
    // The repair uses the connection it is handed, so the lock is held here; the counts are copied
    // out to outlive this scope.
    auto marked = startup::mark_interrupted_work(**db, false, 999);
    ASSERT_TRUE(marked.ok()) << marked.error();
    work = *marked;
  }
  // Each count takes in one row still running and one with the older word: req_cut and req_old,
  // step_cut and step_old, tr_cut and tr_old.
  EXPECT_EQ(work.workflow_runs, 2);
  EXPECT_EQ(work.run_steps, 2);
  EXPECT_EQ(work.task_runs, 2);
  // The sorted subquery gives group_concat its order. In SQL, joining text with NULL yields NULL,
  // hence ifnull: req_failed has neither end nor latency and prints as "failed:::".
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status || ':' || ifnull(finished_at, '') || ':' || "
                 "ifnull(latency_ms, '') || ':' || error_message, ',') FROM (SELECT * FROM agent_workflow_runs ORDER BY id)"),
            "req_cut=failed:160:60:The program ended before this run finished.,req_failed=failed:::,"
            "req_old=failed:150:50:ended");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status, ',') FROM (SELECT * FROM message_run_steps ORDER BY id)"),
            "step_cut=error,step_cut_done=done,step_of_failed=running,step_old=error");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || status || ':' || error_message, ',') FROM (SELECT * FROM task_runs "
                 "ORDER BY id)"),
            "tr_cut=failed:The program ended before this run finished.,tr_ok=success:,tr_old=failed:ended");
}

TEST_F(UncleanEnd, ArchiveCopiesWithoutDocumentsAreSweptAndTheReserveIsMade) {
  exec("INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb_1', 'K', 1, 1)");
  exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) VALUES ('doc_live', "
       "'kb_1', 't', 1, 1)");
  // An import the end cut short between its transactions, and one begun
  // after the start (still running): only the first goes, with its copy.
  for (const char* row : {"('doc_cut_import', 'kb_1', 't', 'importing', 100, 100)",
                          "('doc_running', 'kb_1', 't', 'importing', 900, 900)"}) {
    exec(std::string("INSERT INTO knowledge_documents (id, knowledge_base_id, title, status, created_at, "
                     "updated_at) VALUES ") + row);
  }
  for (const char* chunk : {"('c1', 'doc_cut_import')", "('c2', 'doc_cut_import')", "('c3', 'doc_running')"}) {
    // SQLite names the columns of a VALUES list column1 and column2, so each pair supplies just
    // the chunk id and its document; the other values are shared.
    exec(std::string("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, created_at, "
                     "updated_at) SELECT column1, column2, 'kb_1', 't', 'partial text', 1, 1 FROM (VALUES ") +
         chunk + ")");
  }
  const fs::path sources = temp_.path() / "knowledge" / "sources";
  // In order: a copy with a document row, one without a row in a known base, one whose base has no
  // row either, and the copy of the cut-short import.
  for (const char* folder : {"kb_1/doc_live", "kb_1/doc_cut", "kb_gone/doc_gone", "kb_1/doc_cut_import"}) {
    fs::create_directories(sources / folder);
    std::ofstream(sources / folder / "copy.txt") << "copy";
  }
  // A file time an hour ahead makes the copies written just now older than it. The 500 falls
  // between the import rows' times, 100 and 900, so doc_cut_import goes and doc_running stays.
  startup::sweep_leftover_files(*state_, fs::file_time_type::clock::now() + std::chrono::hours(1), 500);
  EXPECT_TRUE(fs::exists(sources / "kb_1" / "doc_live" / "copy.txt"));
  EXPECT_FALSE(fs::exists(sources / "kb_1" / "doc_cut"));
  // Checks the base's folder and not just the document's: no empty kb_gone may remain.
  EXPECT_FALSE(fs::exists(sources / "kb_gone"));
  EXPECT_FALSE(fs::exists(sources / "kb_1" / "doc_cut_import"));
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM knowledge_documents ORDER BY id)"),
            "doc_live,doc_running");
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM knowledge_chunks ORDER BY id)"), "c3");
  // This is a command to SQLite's full-text index and adds no row. The statement fails if the
  // index is inconsistent after the chunks were deleted, and exec reports that.
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
  // file_size throws when the file is missing, so this line checks that the reserve exists as well
  // as its exact size.
  EXPECT_EQ(fs::file_size(disk_reserve::path_in(temp_.path())), disk_reserve::kReserveBytes);
}

}  // namespace
