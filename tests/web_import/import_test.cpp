// Importing preview pages as knowledge documents through the command: files
// with front matter, document and chunk rows, the full-text index, and the
// failures that stop an import.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "fakes/fake_shell.h"
#include "platform/clock.h"
#include "sessions/session_db.h"
#include "startup/register_commands.h"
#include "web_import/crawl_records.h"
#include "web_import/page_import.h"

namespace {

namespace fs = std::filesystem;
using namespace web_import;

constexpr int64_t kNow = 1700000000000;

std::string long_markdown(const std::string& topic) {
  std::string out = "# " + topic + "\n\n";
  for (int i = 0; i < 3; ++i) {
    out += "## Part " + std::to_string(i) + "\n\n";
    for (int k = 0; k < 30; ++k) out += "The " + topic + " section " + std::to_string(i) + " sentence " + std::to_string(k) + ". ";
    out += "\n\n";
  }
  return out;
}

WebCrawlPage page(const std::string& title, const std::string& markdown, bool selected = true) {
  WebCrawlPage p;
  p.url = "https://e.com/" + title;
  p.title = title;
  p.markdown = markdown;
  p.status_code = 200;
  p.selected = selected;
  p.extractor = "html/article";
  p.confidence = 0.42f;
  p.diagnostics = {"first note", "second note"};
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_clock_for_testing([] { return kNow; });
    app_.manage(db_.state_ptr());
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  Result<json> import(const std::string& base_id, const std::vector<WebCrawlPage>& pages) {
    json list = json::array();
    for (const auto& p : pages) list.push_back(page_to_json(p));
    json args = {{"input", {{"knowledgeBaseId", base_id}, {"startUrl", "https://e.com/ "}, {"pages", list}}}};
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.invoke("import_web_crawl", args, [answer](Result<json> r) { answer->set_value(std::move(r)); }));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  testdb::SessionDb db_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  app::AppHandle app_{shell_};
  app::Dispatcher dispatcher_{startup::build_command_table(), app_};
};

TEST_F(Import, SelectedPagesBecomeSearchableDocuments) {
  auto answer = import("  kb_default ", {page("Alpha", long_markdown("alpha")), page("Skipped", "text", false),
                                         page("Blank", " \n\n ")});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ((*answer)["documents"].size(), 1u);
  const json& doc = (*answer)["documents"][0];
  EXPECT_EQ(doc["knowledgeBaseId"], "kb_default");
  EXPECT_EQ(doc["title"], "Alpha");
  EXPECT_EQ(doc["fileName"], "Alpha.md");
  EXPECT_EQ(doc["sourceUrl"], "https://e.com/Alpha");
  EXPECT_EQ(doc["fileType"], "web");
  EXPECT_EQ(doc["status"], "ready");
  EXPECT_EQ(doc["retrievalEnabled"], true);
  EXPECT_EQ(doc["createdAt"], kNow);
  const int64_t chunks = doc["chunkCount"].get<int64_t>();
  EXPECT_GT(chunks, 1);
  EXPECT_EQ((*answer)["chunkCount"], chunks);

  std::string id = doc["id"];
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = ?1 AND source = ?2 AND title = ?3 "
                      "AND page_number IS NULL AND enabled = 1 AND content = original_content",
                      id, std::string("https://e.com/Alpha"), std::string("Alpha")),
            chunks);
  EXPECT_EQ(db_.count("SELECT MAX(chunk_index) FROM knowledge_chunks WHERE document_id = ?1", id), chunks - 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'sentence'"), chunks);
  EXPECT_EQ(db_.count("SELECT updated_at FROM knowledge_bases WHERE id = 'kb_default'"), kNow);

  fs::path file = doc["filePath"].get<std::string>();
  EXPECT_EQ(file, db_.dir() / "knowledge" / "sources" / "kb_default" / id / "Alpha.md");
  EXPECT_EQ(read_file(file), "---\nsource: https://e.com/Alpha\nstart_url: https://e.com/ \ncrawled_at: " +
                                 std::to_string(kNow) +
                                 "\nstatus_code: 200\nextractor: html/article\nconfidence: 0.42\n"
                                 "diagnostics:\n  - first note\n  - second note\n---\n\n" +
                                 long_markdown("alpha"));
}

TEST_F(Import, EmptyPagesSameTitlesAndTheDefaultBase) {
  WebCrawlPage empty = page("Same", "# Only a heading");
  empty.diagnostics.clear();
  auto answer = import("   ", {empty, page("Same", long_markdown("beta"))});
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json& docs = (*answer)["documents"];
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["status"], "empty");
  EXPECT_EQ(docs[0]["error"], "No searchable text was found.");
  EXPECT_EQ(docs[0]["chunkCount"], 0);
  EXPECT_EQ((*answer)["chunkCount"], docs[1]["chunkCount"]);
  EXPECT_NE(docs[0]["filePath"], docs[1]["filePath"]);
  std::string content = read_file(docs[0]["filePath"].get<std::string>());
  EXPECT_NE(content.find("confidence: 0.42\n---\n\n# Only a heading"), std::string::npos) << content;
}

TEST_F(Import, FailuresStopTheImport) {
  EXPECT_EQ(import("kb_default", {page("A", "text", false)}).error(), "No selected web pages to import.");
  EXPECT_EQ(import("kb_default", {}).error(), "No selected web pages to import.");
  EXPECT_FALSE(fs::exists(db_.dir() / "knowledge"));

  auto unknown = import("kb_missing", {page("A", long_markdown("a"))});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("FOREIGN KEY"), std::string::npos) << unknown.error();
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_documents WHERE knowledge_base_id = 'kb_missing'"), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks WHERE knowledge_base_id = 'kb_missing'"), 0);
  EXPECT_TRUE(fs::exists(db_.dir() / "knowledge" / "sources" / "kb_missing"));  // the page file stays
}

TEST(PageFileContent, FrontMatterWithoutDiagnostics) {
  WebCrawlPage p = page("T", "body");
  p.diagnostics.clear();
  p.confidence = 1.0f;
  EXPECT_EQ(command::page_file_content(p, "s", 5),
            "---\nsource: https://e.com/T\nstart_url: s\ncrawled_at: 5\nstatus_code: 200\nextractor: html/article\n"
            "confidence: 1.00\n---\n\nbody");
}

TEST_F(Import, RecordsMayComeAsArraysOfTheirValuesInOrder) {
  const json page_values = json::array({"https://e.com/Alpha", "Alpha", long_markdown("alpha"), 200, 0, 0, true,
                                        "html/article", 0.42, json::array()});
  json short_page = page_values;
  short_page.erase(short_page.size() - 1);
  const std::tuple<std::string, json, std::string> cases[] = {
      {"import_web_crawl", {{"input", json::array({"kb_default", "https://e.com/", json::array({page_values})})}}, ""},
      {"import_web_crawl", {{"input", json::array({"kb_default", "https://e.com/"})}},
       "invalid length 2, expected struct WebCrawlImportInput with 3 elements"},
      {"import_web_crawl", {{"input", json::array({"kb_default", "https://e.com/", json::array({short_page})})}},
       "invalid length 9, expected struct WebCrawlPage with 10 elements"},
      {"preview_web_crawl", {{"config", json::array({"https://e.com", "site"})}},
       "invalid length 2, expected struct WebCrawlConfig with 6 elements"},
      // Read, so the crawl's own check answers.
      {"preview_web_crawl", {{"config", json::array({"ftp://e.com", "page", 1, 1, false, 0})}},
       "Only http:// and https:// URLs are supported."},
  };
  for (const auto& [name, args, error] : cases) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    ASSERT_TRUE(dispatcher_.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = future.get();
    if (error.empty()) {
      ASSERT_TRUE(result.ok()) << name << ": " << result.error();
      ASSERT_EQ((*result)["documents"].size(), 1u);
      EXPECT_EQ((*result)["documents"][0]["title"], "Alpha");
      continue;
    }
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_NE(result.error().find(error), std::string::npos) << name << ": " << result.error();
  }
}

TEST_F(Import, ArgumentErrorsNameTheCommandAndTheField) {
  const std::tuple<std::string, json, std::string> cases[] = {
      {"import_web_crawl", {{"input", {{"knowledgeBaseId", ""}, {"startUrl", "u"}}}},
       "invalid args `input` for command `import_web_crawl`: missing field `pages`"},
      {"preview_web_crawl", {{"config", {{"startUrl", "https://e.com"}, {"maxPages", 1}}}},
       "invalid args `config` for command `preview_web_crawl`: missing field `mode`"},
  };
  for (const auto& [name, args, error] : cases) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    ASSERT_TRUE(dispatcher_.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace
