#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/chunk_search.h"
#include "ksearch/ksearch_fixture.h"

namespace ksearch_test {
namespace {

TEST(QueryTokens, SplitAtWhiteSpaceAndAsciiPunctuationOnly) {
  struct Case {
    std::string query;
    std::string expression;
  };
  const Case cases[] = {
      {"hello, world", R"("hello" OR "world")"},
      {"e-mail", R"("e" OR "mail")"},
      {"  ?! ... ", ""},
      {"", ""},
      // CJK runs, full-width punctuation and no-break spaces.
      {"知识库检索，第二句。", R"("知识库检索，第二句。")"},
      {"alpha\u00A0beta\u3000gamma", R"("alpha" OR "beta" OR "gamma")"},
      {"say \"quoted\" words", R"("say" OR "quoted" OR "words")"},
      {"Case Stays", R"("Case" OR "Stays")"},
      {"one two three four five six seven eight nine ten",
       R"("one" OR "two" OR "three" OR "four" OR "five" OR "six" OR "seven" OR "eight")"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::build_fts_query(c.query), c.expression) << c.query;
}

TEST(NumberedPlaceholders, CountsFromTheFirstNumber) {
  EXPECT_EQ(knowledge::numbered_placeholders(2, 3), "?2, ?3, ?4");
  EXPECT_EQ(knowledge::numbered_placeholders(1, 1), "?1");
  EXPECT_EQ(knowledge::numbered_placeholders(5, 0), "");
}

class ChunkSearch : public KnowledgeTest {
 protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    other_ = add_base("Other");
    hidden_ = add_base("Hidden");
    std::string doc = add_document();
    std::string other_doc = add_document(other_);
    std::string hidden_doc = add_document(hidden_);
    ids_["dense"] = add_chunk(doc, {.title = "Fruit", .content = "apple apple apple", .updated_at = 20});
    ids_["sparse"] = add_chunk(other_doc, {.title = "Story",
                                           .content = "a long story in which one apple appears among many "
                                                      "other words about orchards rivers and hills",
                                           .updated_at = 50});
    ids_["marks"] = add_chunk(doc, {.content = "who?! knows", .updated_at = 30});
    ids_["titled"] = add_chunk(other_doc, {.title = "Pear notes", .content = "nothing here", .updated_at = 40});
    ids_["disabled"] = add_chunk(doc, {.content = "apple disabled pear", .updated_at = 90, .enabled = 0});
    ids_["hidden"] = add_chunk(hidden_doc, {.content = "apple hidden", .updated_at = 80});
  }

  std::vector<std::string> search(const std::string& query, int64_t limit, std::vector<std::string> bases) {
    auto db = db_.state().db.lock();
    auto found = knowledge::search_local_chunks(**db, query, limit, bases);
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> names;
    if (!found.ok()) return names;
    for (const auto& chunk : found.value()) {
      std::string name = "?";
      for (const auto& [key, id] : ids_) {
        if (id == chunk.id) name = key;
      }
      names.push_back(name);
    }
    return names;
  }

  std::string other_, hidden_;
  std::map<std::string, std::string> ids_;
};

TEST_F(ChunkSearch, ChoosesTheStatementAndOrderByQuery) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string label;
    std::string query;
    int64_t limit;
    Names expected;
  };
  const Case cases[] = {
      {"blank query: newest first", "  \n", 3, {"sparse", "titled", "marks"}},
      {"bm25 puts the denser match first", "apple", 6, {"dense", "sparse"}},
      {"any token matches, title included", "pear, fig", 6, {"titled"}},
      {"no full-text row: substring fallback", "ppl", 6, {"sparse", "dense"}},
      {"punctuation only goes to the substring", "?!", 6, {"marks"}},
      {"underscore is a LIKE wildcard", "pp_e", 6, {"sparse", "dense"}},
      {"percent is a LIKE wildcard", "ap%ar", 6, {"sparse"}},
      {"fallback that finds nothing", "zzz", 6, {}},
      {"limit cuts the ranked list", "apple", 1, {"dense"}},
      {"limit zero", "apple", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.query, c.limit, {"kb_default", other_}), c.expected) << c.label;
  }
}

TEST_F(ChunkSearch, BaseIdsAreTrimmedAndBlankOnesDropped) {
  EXPECT_EQ(search("apple", 6, {"", "  "}), std::vector<std::string>{});
  EXPECT_EQ(search("apple", 6, {}), std::vector<std::string>{});
  // Repeated ids, and ids with blanks around them, still find each row once.
  EXPECT_EQ(search("apple", 6, {" kb_default ", "kb_default", "\t" + other_}),
            (std::vector<std::string>{"dense", "sparse"}));
  EXPECT_EQ(search("", 6, {hidden_}), std::vector<std::string>{"hidden"});
}

TEST_F(ChunkSearch, ADisabledChunkComesBackOnceEnabled) {
  db_.exec("UPDATE knowledge_chunks SET enabled = 1 WHERE id = ?1", ids_["disabled"]);
  EXPECT_EQ(search("", 1, {"kb_default"}), std::vector<std::string>{"disabled"});
  EXPECT_EQ(search("disabled", 6, {"kb_default"}), std::vector<std::string>{"disabled"});
}

TEST_F(ChunkSearch, ReturnsWholeRecords) {
  auto db = db_.state().db.lock();
  auto found = knowledge::search_local_chunks(**db, "knows", 6, {"kb_default"});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const auto& chunk = found->front();
  EXPECT_EQ(chunk.id, ids_["marks"]);
  EXPECT_EQ(chunk.knowledgeBaseId, "kb_default");
  EXPECT_EQ(chunk.content, "who?! knows");
  EXPECT_EQ(chunk.originalContent, "who?! knows");
  EXPECT_FALSE(chunk.pageNumber.has_value());
  EXPECT_TRUE(chunk.enabled);
  EXPECT_EQ(chunk.createdAt, 3);
  EXPECT_EQ(chunk.updatedAt, 30);
}

}  // namespace
}  // namespace ksearch_test
