/*
 * Covers listing, updating and deleting single knowledge chunks through their commands. Tests
 * write documents and chunks with the fixture, call a command, then compare the answer with what
 * the tables hold. Titles and contents are trimmed before they are stored, but ids are matched
 * exactly as sent. An update keeps the original content next to the edited text, and a refused
 * update leaves the row as it was.
 */
#include <string>

#include <gtest/gtest.h>

#include "ksearch/ksearch_fixture.h"

namespace ksearch_test {
namespace {

class ChunkCommands : public KnowledgeTest {
 protected:
  json chunk_input(const std::string& title, const std::string& content, bool enabled) {
    return {{"title", title}, {"content", content}, {"enabled", enabled}};
  }
  // Takes any JSON as the input, so tests can also send arrays and other shapes that chunk_input
  // can't build.
  Result<json> update(const std::string& id, const json& input) {
    return call("update_knowledge_chunk", {{"id", id}, {"input", input}});
  }
  // The column name is joined into the SQL because a name can't be bound as a parameter, so pass
  // only fixed names. The fallback text keeps NULL apart from a stored empty string.
  std::string column(const std::string& id, const std::string& name) {
    return db_.text("SELECT " + name + " FROM knowledge_chunks WHERE id = ?1", id).value_or("<null>");
  }
};

TEST_F(ChunkCommands, ListsEveryChunkOfTheDocumentInIndexOrder) {
  std::string doc = add_document();
  std::string other = add_document();
  // Inserted first and given the newer stamp 90, so neither insertion order nor update time would
  // produce the expected list; only chunk_index does. Being disabled must not hide it.
  std::string second = add_chunk(doc, {.content = "second", .updated_at = 90, .chunk_index = 1, .enabled = 0});
  std::string first = add_chunk(doc, {.title = "T", .content = "first", .source = "s.txt", .chunk_index = 0});
  add_chunk(other, {.content = "elsewhere"});

  auto listed = call("list_knowledge_chunks", {{"documentId", doc}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // originalContent equals content as long as the chunk has not been edited, and a chunk without a
  // page answers null for pageNumber.
  EXPECT_EQ(jsonx::dump((*listed)[0]),
            R"({"id":")" + first + R"(","documentId":")" + doc +
                R"(","knowledgeBaseId":"kb_default","title":"T","content":"first","originalContent":"first",)"
                R"("source":"s.txt","pageNumber":null,"chunkIndex":0,"enabled":true,"createdAt":3,"updatedAt":10})");
  EXPECT_EQ((*listed)[1]["id"], second);
  EXPECT_EQ((*listed)[1]["enabled"], false);

  // None of these is an error: an unknown, an empty and a padded id all answer an empty list. The
  // last one shows that document ids are not trimmed.
  for (const std::string& id : {std::string("doc_missing"), std::string(""), " " + doc}) {
    auto none = call("list_knowledge_chunks", {{"documentId", id}});
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, json::array()) << id;
  }
}

TEST_F(ChunkCommands, UpdateStoresTrimmedTextsAndKeepsTheOriginal) {
  std::string doc = add_document();
  std::string id = add_chunk(doc, {.title = "Old", .content = "old text", .source = "a.pdf", .chunk_index = 4});
  // Both texts carry blanks of different kinds at their ends, while the blank inside the title
  // must survive.
  auto updated = update(id, chunk_input("  New title\n", "\tnew text  ", false));
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["title"], "New title");
  EXPECT_EQ((*updated)["content"], "new text");
  // The text from before the edit stays readable here after content has been replaced. Source,
  // index and creation time are not part of the input and keep their values too.
  EXPECT_EQ((*updated)["originalContent"], "old text");
  EXPECT_EQ((*updated)["source"], "a.pdf");
  EXPECT_EQ((*updated)["chunkIndex"], 4);
  EXPECT_EQ((*updated)["enabled"], false);
  EXPECT_EQ((*updated)["createdAt"], 3);
  EXPECT_EQ((*updated)["updatedAt"], kNow);
  // Checks the stored flag itself, as the answer alone would not prove that the change was
  // written.
  EXPECT_EQ(column(id, "enabled"), "0");
  // The document and its base are not touched.
  EXPECT_EQ(db_.text("SELECT CAST(updated_at AS TEXT) FROM knowledge_documents WHERE id = ?1", doc), "10");
}

TEST_F(ChunkCommands, TheInputMayBeAnArrayOfTitleContentAndFlag) {
  std::string doc = add_document();
  std::string id = add_chunk(doc, {.title = "Old", .content = "old text"});
  struct Case {
    const char* what;
    json input;
    const char* error;  // nullptr: stored
  };
  // The values are taken by position, so all three are required and none may follow. The one valid
  // case has to come first, because the checks after the loop expect its values to be still in
  // place.
  const Case cases[] = {
      {"three values", json::array({" New ", "new text", false}), nullptr},
      {"two values", json::array({"New", "new text"}),
       "invalid length 2, expected struct KnowledgeChunkInput with 3 elements"},
      {"four values", json::array({"New", "new text", false, 1}), "invalid length 4, expected fewer elements in array"},
      {"flag as text", json::array({"New", "new text", "false"}), "invalid type for `enabled`"},
  };
  for (const Case& c : cases) {
    auto updated = update(id, c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(updated.ok()) << c.what;
      // Matches a part of the message only, since the text around it is not what these cases are
      // about.
      EXPECT_NE(updated.error().find(c.error), std::string::npos) << c.what << ": " << updated.error();
      continue;
    }
    ASSERT_TRUE(updated.ok()) << c.what << ": " << updated.error();
    EXPECT_EQ((*updated)["title"], "New");
    EXPECT_EQ((*updated)["enabled"], false);
  }
  // Three refused inputs came after the stored one, so its title and flag show that none of them
  // wrote anything.
  EXPECT_EQ(column(id, "title"), "New");
  EXPECT_EQ(column(id, "enabled"), "0");
}

TEST_F(ChunkCommands, UpdateAndDeleteRefuseWithoutWriting) {
  std::string doc = add_document();
  std::string id = add_chunk(doc, {.title = "Keep", .content = "kept"});
  struct Case {
    std::string id;
    json input;
    std::string error;
  };
  // A text that is blank once trimmed counts as missing, and the wide space U+3000 is trimmed like
  // an ordinary one. A leading blank in the id makes it a different id, which is then not found.
  const Case cases[] = {
      {id, chunk_input(" \u3000 ", "x", true), "Chunk title and content are required."},
      {id, chunk_input("x", "\n", true), "Chunk title and content are required."},
      {"chunk_missing", chunk_input("x", "y", true), "Could not find the knowledge chunk to update."},
      {" " + id, chunk_input("x", "y", true), "Could not find the knowledge chunk to update."},
  };
  for (const auto& c : cases) {
    auto answer = update(c.id, c.input);
    ASSERT_FALSE(answer.ok()) << c.id;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(column(id, "title"), "Keep");

  db_.set_language("zh-CN");
  auto zh = update("chunk_missing", chunk_input("x", "y", true));
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "找不到要更新的知识片段");
  // The enabled flag has no default. The language is still zh-CN here, yet the message is in
  // English, so errors about the input's shape are not translated.
  auto missing_key = call("update_knowledge_chunk", {{"id", id}, {"input", {{"title", "x"}, {"content", "y"}}}});
  ASSERT_FALSE(missing_key.ok());
  EXPECT_NE(missing_key.error().find("missing field `enabled`"), std::string::npos) << missing_key.error();
}

TEST_F(ChunkCommands, DeleteRemovesTheChunkButNotItsDocument) {
  std::string doc = add_document();
  // The second word is what the full-text query below looks for, so keep the two in step.
  std::string id = add_chunk(doc, {.content = "last words"});
  auto deleted = call("delete_knowledge_chunk", {{"id", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, json(nullptr));
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks WHERE id = ?1", id), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_documents WHERE id = ?1", doc), 1);
  // The full-text index followed the delete.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'words'"), 0);

  // Deleting an id that is gone is an error here, unlike delete_message_attachment, which answers
  // null for an unknown id.
  auto again = call("delete_knowledge_chunk", {{"id", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not find the knowledge chunk to delete.");
}

}  // namespace
}  // namespace ksearch_test
