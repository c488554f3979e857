/*
 * Tests the commands that list, create and delete knowledge bases, through the same call interface
 * and against a real database. Listing has to count documents and chunks per base, put the default
 * base first and show its texts in the interface language; creating trims and validates its input;
 * deleting has to clear the rows, the search index, the agent links and the archived files
 * together. Rows and files are set up directly by fixture helpers, and the results are checked
 * both in the answers and in the tables.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/base_record.h"
#include "kstore/store_fixture.h"

namespace kstore_test {
namespace {

namespace fs = std::filesystem;

// An empty subclass that gives these tests a suite name of their own on top of the shared store
// fixture.
class BaseCommands : public StoreCommands {};

TEST_F(BaseCommands, TheDefaultBaseIsShownInTheInterfaceLanguage) {
  // Whatever language seeded it, an unedited default base follows the interface.
  db_.exec("UPDATE knowledge_bases SET name = '默认知识库', description = 'Local default knowledge base'");
  // The stored name is Chinese and the description English, yet both come out in English: the
  // texts are chosen when listing, not read from the row.
  auto english = call("list_knowledge_bases");
  ASSERT_TRUE(english.ok()) << english.error();
  ASSERT_EQ(english->size(), 1u);
  EXPECT_EQ((*english)[0]["id"], "kb_default");
  EXPECT_EQ((*english)[0]["name"], "Default Knowledge Base");
  EXPECT_EQ((*english)[0]["description"], "Local default knowledge base");

  db_.set_language("zh-CN");
  auto chinese = call("list_knowledge_bases");
  ASSERT_TRUE(chinese.ok()) << chinese.error();
  EXPECT_EQ((*chinese)[0]["name"], "默认知识库");
  EXPECT_EQ((*chinese)[0]["description"], "本地默认知识库");
}

// The base counts as unedited when both name and description are one of the built-in texts, in
// either language and also mixed. If one of them was edited, neither is translated, so the user
// does not see half a translation. Another id is left alone, even with the same texts.
TEST(LocalizeDefaultBase, OnlyAnUneditedDefaultBaseChanges) {
  struct Case {
    const char* id;
    const char* name;
    const char* description;
    const char* shown_name;
    const char* shown_description;
  };
  const Case cases[] = {
      {"kb_default", "Default Knowledge Base", "本地默认知识库", "默认知识库", "本地默认知识库"},
      {"kb_default", "默认知识库", "Local default knowledge base", "默认知识库", "本地默认知识库"},
      {"kb_default", "Default Knowledge Base", "my notes", "Default Knowledge Base", "my notes"},
      {"kb_default", "Mine", "Local default knowledge base", "Mine", "Local default knowledge base"},
      {"kb_other", "Default Knowledge Base", "Local default knowledge base", "Default Knowledge Base",
       "Local default knowledge base"},
  };
  for (const auto& c : cases) {
    knowledge::KnowledgeBase base{c.id, c.name, c.description, 0, 0, 1, 1};
    // The flag true asks for the Chinese texts, so the unedited rows have to come out in Chinese.
    auto shown = knowledge::localize_default_base(base, true);
    EXPECT_EQ(shown.name, c.shown_name) << c.id << " " << c.name << " / " << c.description;
    EXPECT_EQ(shown.description, c.shown_description) << c.id << " " << c.name << " / " << c.description;
  }
}

// Newer has two documents with 3 and 5 chunks. Joining both tables on the base pairs each document
// with each chunk, 2 x 8 = 16 rows, so plain counts would be too high; the expected values are 2
// and 8.
TEST_F(BaseCommands, ListsCountsEachDocumentAndChunkOnce) {
  std::string older = add_base("Older", 100);
  std::string newer = add_base("Newer", 200);
  add_chunks(add_document(newer, ""), newer, 3);
  add_chunks(add_document(newer, ""), newer, 5);
  add_chunks(add_document("kb_default", ""), "kb_default", 1);

  auto bases = call("list_knowledge_bases");
  ASSERT_TRUE(bases.ok()) << bases.error();
  ASSERT_EQ(bases->size(), 3u);
  // The default base comes first whatever its update time; the others follow by update time,
  // newest first.
  EXPECT_EQ((*bases)[0]["id"], "kb_default");
  EXPECT_EQ((*bases)[1]["id"], newer);
  EXPECT_EQ((*bases)[2]["id"], older);
  EXPECT_EQ(jsonx::dump((*bases)[1]), R"({"id":")" + newer +
                                          R"(","name":"Newer","description":"","documentCount":2,"chunkCount":8,)"
                                          R"("createdAt":1,"updatedAt":200})");
  EXPECT_EQ((*bases)[2]["documentCount"], 0);
}

// Runs the joined statement as a reference and compares the complete answers, so counts, order and
// texts all have to agree.
TEST_F(BaseCommands, ListAnswersExactlyAsTheJoinedCountOfBothTablesDid) {
  // Bases of every shape: several documents with and without chunks, a
  // document without chunks only, none at all, and a chunk filed under a base
  // that holds none of its documents.
  std::string wide = add_base("Wide", 300);
  std::string bare = add_base("Bare", 250);
  add_base("Empty", 200);
  std::string stray = add_base("Stray", 150);
  add_chunks(add_document(wide, ""), wide, 2);
  add_document(wide, "");
  std::string four = add_document(wide, "");
  add_chunks(four, wide, 4);
  // The chunk belongs to a document of Wide but carries the id of Stray. Chunks are counted by
  // their own base column, so it adds to Stray and not to Wide.
  add_chunks(four, stray, 1);
  add_document(bare, "");
  add_chunks(add_document("kb_default", ""), "kb_default", 3);

  // The statement the list used before it counted per base.
  json expected = json::array();
  {
    // The lock is held only within this block and is released before the list command is called
    // below.
    auto db = db_.state().db.lock();
    // DISTINCT undoes the multiplication of rows by the two joins, and the left joins keep bases
    // that have no documents or chunks.
    auto rows = db.value()->query_all(
        "SELECT kb.id, kb.name, kb.description, COUNT(DISTINCT d.id) AS document_count, "
        "COUNT(DISTINCT c.id) AS chunk_count, kb.created_at, kb.updated_at FROM knowledge_bases kb "
        "LEFT JOIN knowledge_documents d ON d.knowledge_base_id = kb.id "
        "LEFT JOIN knowledge_chunks c ON c.knowledge_base_id = kb.id GROUP BY kb.id "
        "ORDER BY CASE WHEN kb.id = 'kb_default' THEN 0 ELSE 1 END, kb.updated_at DESC",
        [](const sqlite::Statement& row) { return knowledge::map_base_row(row); });
    ASSERT_TRUE(rows.ok()) << rows.error();
    // The query as a whole and each mapped row can fail separately, so both are checked before the
    // value is used.
    for (auto& row : *rows) {
      ASSERT_TRUE(row.ok()) << row.error();
      // Goes through the same localizing and serializing as the list, here with false for the
      // English interface, so that the two sides differ in nothing but the counting.
      expected.push_back(knowledge::serialize_base(knowledge::localize_default_base(row.value(), false)));
    }
  }
  auto bases = call("list_knowledge_bases");
  ASSERT_TRUE(bases.ok()) << bases.error();
  EXPECT_EQ(*bases, expected);
  ASSERT_EQ(bases->size(), 5u);
  // Wide, updated at 300, comes right after the default base and has 2 + 4 = 6 chunks. Stray,
  // updated at 150, comes last with its one stray chunk.
  EXPECT_EQ((*bases)[1]["chunkCount"], 6);
  EXPECT_EQ((*bases)[4]["chunkCount"], 1);

  // The single-base form answers a new base the same way.
  auto created = call("create_knowledge_base", {{"input", {{"name", "New"}, {"description", ""}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ((*created)["documentCount"], 0);
  EXPECT_EQ((*created)["chunkCount"], 0);
}

// Both texts are trimmed before they are stored, so the answer and the row agree.
TEST_F(BaseCommands, CreateTrimsAndAnswersTheNewBase) {
  auto created = call("create_knowledge_base", {{"input", {{"name", "  Notes  "}, {"description", " a "}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  std::string id = (*created)["id"];
  EXPECT_EQ(id.rfind("kb_", 0), 0u);
  // The id is the three characters "kb_" followed by 36 more, the length of a UUID in its
  // hyphenated form.
  EXPECT_EQ(id.size(), 3u + 36u);
  EXPECT_EQ(jsonx::dump(*created), R"({"id":")" + id +
                                       R"(","name":"Notes","description":"a","documentCount":0,"chunkCount":0,)"
                                       R"("createdAt":1700000000000,"updatedAt":1700000000000})");
  EXPECT_EQ(db_.text("SELECT name FROM knowledge_bases WHERE id = ?1", id), "Notes");

  // Names need not be unique.
  ASSERT_TRUE(call("create_knowledge_base", {{"input", {{"name", "Notes"}, {"description", ""}}}}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_bases WHERE name = 'Notes'"), 2);
}

// The blank name includes U+3000, the ideographic space, so trimming has to cover Unicode blanks
// and not just ASCII ones. The message follows the interface language.
TEST_F(BaseCommands, CreateRefusesABlankNameAndBadInput) {
  db_.set_language("zh-CN");
  auto blank = call("create_knowledge_base", {{"input", {{"name", " \t\u3000"}, {"description", "x"}}}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "知识库名称不能为空");

  // The description may be empty but not absent, and the error names the field that is missing.
  auto missing = call("create_knowledge_base", {{"input", {{"name", "x"}}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `description`"), std::string::npos) << missing.error();
  auto mistyped = call("create_knowledge_base", {{"input", {{"name", 5}, {"description", ""}}}});
  ASSERT_FALSE(mistyped.ok());
  EXPECT_NE(mistyped.error().find("`name`"), std::string::npos) << mistyped.error();
  // Just the seeded default base is left, so none of the refused calls stored a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_bases"), 1);
}

// Sets up a base with an agent link, two archived documents and three chunks, next to a document
// in the default base that has to survive.
TEST_F(BaseCommands, DeleteTakesEverythingOfTheBaseWithIt) {
  std::string base = add_base("Doomed", 5);
  std::string agent = db_.add_agent("Helper");
  db_.exec("INSERT INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) VALUES (?1, ?2, 1)", agent,
           base);
  // The folder name is chosen here independently of the id that add_base returned; each document
  // row carries the path of its own copy.
  fs::path first = add_archive_file("Doomed_slug", "doc_a", "a.pdf");
  fs::path second = add_archive_file("Doomed_slug", "doc_b", "b.txt");
  add_chunks(add_document(base, first.string()), base, 2, "zebra stripes");
  add_chunks(add_document(base, second.string()), base, 1, "zebra crossing");
  // A document of another base keeps its copy.
  fs::path kept = add_archive_file("kb_default", "doc_c");
  add_chunks(add_document("kb_default", kept.string()), "kb_default", 1, "zebra kept");

  auto deleted = call("delete_knowledge_base", {{"id", base}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE knowledge_base_id = ?1", base), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE knowledge_base_id = ?1", base), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_knowledge_bases WHERE knowledge_base_id = ?1", base), 0);
  // Four chunks contain "zebra", 2 + 1 in the deleted base and one in the default base. One match
  // left shows that the full-text index was cleaned along with the chunk table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'zebra'"), 1);
  EXPECT_FALSE(fs::exists(first.parent_path()));
  EXPECT_FALSE(fs::exists(second.parent_path()));
  EXPECT_TRUE(fs::is_directory(first.parent_path().parent_path()));  // the base's level stays, empty
  EXPECT_TRUE(fs::exists(kept));
}

// The id is compared as given: " kb_default" with a leading blank is reported as not found instead
// of being trimmed and recognized as the default base.
TEST_F(BaseCommands, DeleteRefusals) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"kb_default", "The default knowledge base cannot be deleted."},
      {" kb_default", "Could not find the knowledge base to delete."},
      {"kb_unknown", "Could not find the knowledge base to delete."},
  };
  for (const auto& c : cases) {
    auto answer = call("delete_knowledge_base", {{"id", c.id}});
    ASSERT_FALSE(answer.ok()) << c.id;
    EXPECT_EQ(answer.error(), c.error) << c.id;
  }
  // The default base still exists after all three attempts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_bases WHERE id = 'kb_default'"), 1);
}

}  // namespace
}  // namespace kstore_test
