/*
 * Drives the commands for single knowledge items through the dispatcher and checks both the answer
 * and the rows left behind. An item is stored as one chunk inside a manual document, which is why
 * listing, editing and deleting an item act on a chunk. Tests arrange state with the fixture's row
 * writers or with create_knowledge, then carry the returned id into the later calls. The fixed
 * clock makes whole answers comparable as text.
 */
#include <string>

#include <gtest/gtest.h>

#include "knowledge/chunk_search.h"
#include "ksearch/ksearch_fixture.h"

namespace ksearch_test {
namespace {

class ItemCommands : public KnowledgeTest {
 protected:
  json item_input(const std::string& title, const std::string& content, const std::string& source) {
    return {{"title", title}, {"content", content}, {"source", source}};
  }
  // Keeps the order of the answer. A failed call is recorded as a test failure and gives an empty
  // list, so callers need no check of their own.
  std::vector<std::string> listed_ids() {
    auto listed = call("list_knowledge");
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> out;
    if (listed.ok()) {
      for (const auto& item : *listed) out.push_back(item["id"]);
    }
    return out;
  }
};

TEST_F(ItemCommands, ListShowsTheTwelveNewestEnabledChunksOfAllBases) {
  std::string other_doc = add_document(add_base("Other"));
  std::string doc = add_document();
  std::vector<std::string> expected;
  for (int i = 0; i < 14; ++i) {
    // Odd numbers go to the default base and even ones to the other, so the result must mix both.
    // The times run from 100 to 113.
    std::string id = add_chunk(i % 2 ? doc : other_doc, {.content = "c" + std::to_string(i), .updated_at = 100 + i});
    // Of 14 chunks the two oldest, c0 and c1, fall outside the limit of twelve; inserting at the
    // front leaves c13 first and c2 last.
    if (i >= 2) expected.insert(expected.begin(), id);
  }
  // With time 999 this chunk would come first if disabled chunks were listed.
  add_chunk(doc, {.content = "switched off", .updated_at = 999, .enabled = 0});
  EXPECT_EQ(listed_ids(), expected);

  auto listed = call("list_knowledge");
  ASSERT_TRUE(listed.ok());
  const json& first = (*listed)[0];
  // Comparing the dumped text also fixes the order of the keys. The 3 is the creation time
  // add_chunk writes, and 113 is 100 + 13.
  EXPECT_EQ(jsonx::dump(first), R"({"id":")" + expected[0] +
                                    R"(","title":"Chunk","content":"c13","source":"","provider":"local","score":null,)"
                                    R"("sourceUrl":null,"metadataJson":null,"createdAt":3,"updatedAt":113})");
}

TEST_F(ItemCommands, CreateWritesOneManualDocumentWithOneChunk) {
  auto created = call("create_knowledge", {{"input", item_input("  Opening hours ", " 9 to 5 \n", "  ")}});
  ASSERT_TRUE(created.ok()) << created.error();
  std::string id = (*created)["id"];
  EXPECT_EQ(jsonx::dump(*created), R"({"id":")" + id +
                                       R"(","title":"Opening hours","content":"9 to 5","source":"","provider":"local",)"
                                       R"("score":null,"sourceUrl":null,"metadataJson":null,"createdAt":1700000000000,)"
                                       R"("updatedAt":1700000000000})");
  EXPECT_EQ(id.rfind("chunk_", 0), 0u);
  // The item's title serves as both document title and file name. COALESCE is needed because
  // joining a NULL page number would turn the whole text into NULL.
  EXPECT_EQ(db_.text("SELECT d.knowledge_base_id || '|' || d.title || '|' || d.file_name || '|' || d.file_path || "
                     "'|' || d.file_type || '|' || d.status || '|' || c.original_content || '|' || c.source || '|' || "
                     "c.chunk_index || '|' || COALESCE(c.page_number, 'null') FROM knowledge_chunks c "
                     "JOIN knowledge_documents d ON d.id = c.document_id WHERE c.id = ?1",
                     id),
            "kb_default|Opening hours|Opening hours||manual|ready|9 to 5||0|null");
  // The new chunk is searchable right away.
  auto db = db_.state().db.lock();
  // The search reads the connection directly, so the lock must stay held; it lasts to the end of
  // the test.
  auto found = knowledge::search_local_chunks(**db, "hours", 3, {"kb_default"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, id);
}

TEST_F(ItemCommands, TheInputMayBeAnArrayOfTitleContentAndSource) {
  struct Case {
    const char* what;
    json input;
    const char* error;  // nullptr: created
  };
  const Case cases[] = {
      {"three texts", json::array({"Hours", "9 to 5", "notes.txt"}), nullptr},
      {"two texts", json::array({"Hours", "9 to 5"}), "invalid length 2, expected struct KnowledgeInput with 3 elements"},
      {"four texts", json::array({"Hours", "9 to 5", "", ""}), "invalid length 4, expected fewer elements in array"},
      {"null source", json::array({"Hours", "9 to 5", nullptr}), "invalid type for `source`: null"},
  };
  for (const Case& c : cases) {
    auto created = call("create_knowledge", {{"input", c.input}});
    if (c.error != nullptr) {
      ASSERT_FALSE(created.ok()) << c.what;
      EXPECT_NE(created.error().find(c.error), std::string::npos) << c.what << ": " << created.error();
      continue;
    }
    ASSERT_TRUE(created.ok()) << c.what << ": " << created.error();
    EXPECT_EQ((*created)["title"], "Hours");
    EXPECT_EQ((*created)["source"], "notes.txt");
    // The update command accepts the same array form.
    auto updated = call("update_knowledge", {{"id", (*created)["id"]}, {"input", json::array({"Open", "10 to 6", "x"})}});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ((*updated)["content"], "10 to 6");
  }
  // One document for four cases: the refused inputs wrote none, and the update changed the
  // existing item instead of adding one.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_documents"), 1);
}

TEST_F(ItemCommands, CreateRefusesBlankTextsAndWritesNothing) {
  for (const auto& input : {item_input(" ", "body", "s"), item_input("title", "\t", "s")}) {
    auto created = call("create_knowledge", {{"input", input}});
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Knowledge item title and content are required.");
  }
  // The message follows the language setting; the refusal is the same.
  db_.set_language("zh-CN");
  auto zh = call("create_knowledge", {{"input", item_input("", "body", "")}});
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "知识条目的标题和内容不能为空");
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_documents"), 0);
}

TEST_F(ItemCommands, UpdateKeepsTheSourceAndEnablesTheChunkAgain) {
  auto created = call("create_knowledge", {{"input", item_input("T", "body", "handbook")}});
  ASSERT_TRUE(created.ok());
  std::string id = (*created)["id"];
  // The item input has no enabled field, so the chunk command switches the chunk off.
  auto disabled =
      call("update_knowledge_chunk", {{"id", id}, {"input", {{"title", "T"}, {"content", "body"}, {"enabled", false}}}});
  ASSERT_TRUE(disabled.ok()) << disabled.error();
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});

  auto updated = call("update_knowledge", {{"id", id}, {"input", item_input(" T2 ", "new body", "elsewhere")}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["title"], "T2");
  // The input said "elsewhere": an update ignores the source it is given.
  EXPECT_EQ((*updated)["source"], "handbook");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});

  auto blank = call("update_knowledge", {{"id", id}, {"input", item_input("T", " ", "")}});
  ASSERT_FALSE(blank.ok());
  // The refusals speak of a chunk here, unlike create_knowledge with its item wording.
  EXPECT_EQ(blank.error(), "Chunk title and content are required.");
  auto missing = call("update_knowledge", {{"id", "chunk_nope"}, {"input", item_input("T", "b", "")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find the knowledge chunk to update.");
}

TEST_F(ItemCommands, DeleteLeavesTheManualDocumentBehind) {
  auto created = call("create_knowledge", {{"input", item_input("T", "body", "")}});
  ASSERT_TRUE(created.ok());
  std::string id = (*created)["id"];
  auto deleted = call("delete_knowledge", {{"id", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, json(nullptr));
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_documents WHERE file_type = 'manual'"), 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks"), 0);
  // The row is gone, so a second delete is an error rather than a silent success.
  auto again = call("delete_knowledge", {{"id", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not find the knowledge chunk to delete.");
}

}  // namespace
}  // namespace ksearch_test
