#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/chunk_search.h"
#include "ksearch/ksearch_fixture.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/sqlite.h"

namespace ksearch_test {
namespace {

TEST(QueryTokens, AreTheIndexWordsOfTheQuestion) {
  struct Case {
    std::string query;
    std::string expression;
  };
  const Case cases[] = {
      {"hello, world", R"("hello" OR "world")"},
      {"e-mail", R"("e" OR "mail")"},
      {"  ?! ... ", ""},
      {"", ""},
      // Chinese is cut into words where it has no spaces, and full-width
      // punctuation separates like ASCII punctuation.
      {"遵守合同条款", R"("遵守" OR "合同" OR "条款")"},
      {"合同，条款。", R"("合同" OR "条款")"},
      {"静态IP地址2024年", R"("静态" OR "ip" OR "地址" OR "2024" OR "年")"},
      {"alpha\u00A0beta\u3000gamma", R"("alpha" OR "beta" OR "gamma")"},
      {"say \"quoted\" words", R"("say" OR "quoted" OR "words")"},
      // Folded as the index folds: case, accents, full-width forms.
      {"Case CAFÉ Ｐｄｆ", R"("case" OR "cafe" OR "pdf")"},
      // Stop words and repeats go; what is left decides the match.
      {"How do I configure the network?", R"("configure" OR "network")"},
      {"如何在 Debian 上配置网络？", R"("debian" OR "配置" OR "网络")"},
      {"what is the", ""},
      {"是什么呢？", ""},
      {"apple Apple APPLE apple", R"("apple")"},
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

/// Chunks stored under names; a search answers with the names it found, sorted.
class NamedChunkSearch : public KnowledgeTest {
 protected:
  std::vector<std::string> search(const std::string& query) {
    auto db = db_.state().db.lock();
    auto found = knowledge::search_local_chunks(**db, query, 6, {"kb_default"});
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> names;
    for (const auto& chunk : found.value_or({})) {
      for (const auto& [name, id] : ids_) {
        if (id == chunk.id) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<std::string, std::string> ids_;
};

// Chinese, English and mixed chunks against questions that must and must not
// find them: the faults this catches are a tokenizer that keeps a Chinese
// clause as one token, a question split differently from the text, and a
// fallback skipped when it could still have found the text.
class WordSearch : public NamedChunkSearch {
 protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    std::string doc = add_document();
    ids_["contract"] = add_chunk(doc, {.title = "条款", .content = "双方应当遵守合同条款。", .updated_at = 10});
    ids_["network"] = add_chunk(doc, {.title = "网络",
                                      .content = "在 Debian 中配置网络接口，需要编辑 /etc/network/interfaces 文件。",
                                      .updated_at = 20});
    ids_["install"] = add_chunk(doc, {.title = "Packages",
                                      .content = "Installing packages: apt installs the package and its dependencies.",
                                      .updated_at = 30});
    ids_["interfaces"] = add_chunk(doc, {.title = "Interfaces",
                                         .content = "The configuration file lists every network interface.",
                                         .updated_at = 40});
    ids_["keys"] = add_chunk(doc, {.title = "SSH 密钥", .content = "用 ssh-keygen 生成密钥，然后复制到服务器。",
                                   .updated_at = 50});
    ids_["pie"] = add_chunk(doc, {.title = "Dessert", .content = "an apple pie chart", .updated_at = 60});
  }

};

TEST_F(WordSearch, ChineseEnglishAndMixedQuestionsFindTheirChunks) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string query;
    Names expected;  // sorted
  };
  const Case cases[] = {
      // A two-character word inside a sentence without spaces.
      {"合同", {"contract"}},
      {"合同条款是什么？", {"contract"}},
      {"怎么配置网络", {"network"}},
      // Another inflection of an English word.
      {"install", {"install"}},
      {"how was it installed?", {"install"}},
      {"configuring", {"interfaces"}},
      // Mixed questions match through either language.
      {"网络 interface", {"interfaces", "network"}},
      {"ssh-keygen 怎么用", {"keys"}},
      {"密钥", {"keys"}},
      // Words the index does not hold: the verbatim text is still found by
      // the substring match, across word boundaries and inside words...
      {"同条", {"contract"}},
      {"ple pi", {"pie"}},
      {"stall", {"install"}},
      // ...and nothing is found where the text is not there at all.
      {"合约", {}},
      {"zebra qq zebra", {}},
      // Only stop words or punctuation: straight to the substring match.
      {"what is the", {}},
      {"是什么", {}},
      {"？！", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.expected) << c.query;
}

// Ranking: a chunk that holds every word of the question comes before one
// that holds only some of them, however often it repeats those; this is
// what ORing the words got wrong ("知识库" found "数据库" first).
class Ranking : public KnowledgeTest {
 protected:
  std::vector<std::string> ranked(const std::string& query, std::map<std::string, std::string> ids) {
    auto db = db_.state().db.lock();
    auto found = knowledge::search_local_chunks(**db, query, 6, {"kb_default"});
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> names;
    for (const auto& chunk : found.value_or({})) {
      for (const auto& [name, id] : ids) {
        if (id == chunk.id) names.push_back(name);
      }
    }
    return names;
  }
};

TEST_F(Ranking, ChunksWithEveryWordComeFirstThenTheOthers) {
  std::string doc = add_document();
  std::map<std::string, std::string> ids;
  ids["both"] = add_chunk(doc, {.content = "the orchard keeps an apple press in the barn"});
  ids["apples"] = add_chunk(doc, {.content = "apple apple apple apple apple"});
  ids["press"] = add_chunk(doc, {.content = "a press release"});
  for (int i = 0; i < 6; ++i) add_chunk(doc, {.content = "unrelated filler text number " + std::to_string(i)});
  EXPECT_EQ(ranked("apple press", ids), (std::vector<std::string>{"both", "apples", "press"}));
}

TEST_F(Ranking, TheWholeChineseWordRanksAboveOneSharingACharacter) {
  std::string doc = add_document();
  std::map<std::string, std::string> ids;
  ids["knowledge_base"] = add_chunk(doc, {.content = "把文档导入知识库以后就可以检索。"});
  ids["database"] = add_chunk(doc, {.content = "数据库需要定期备份，数据库的备份要保存好。"});
  ids["knowledge"] = add_chunk(doc, {.content = "知识就是力量。"});
  for (int i = 0; i < 6; ++i) add_chunk(doc, {.content = "今天天气很好，第" + std::to_string(i) + "天。"});
  auto found = ranked("知识库", ids);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), "knowledge_base");
  auto database = std::find(found.begin(), found.end(), "database");
  if (database != found.end()) {
    EXPECT_GT(database - found.begin(), 0);
  }
}

// A question of many words, as people write them, holds some its answer
// does not ("upstream" here): the chunk about the question ranks above one
// that merely mentions every word once, which requiring them all put first.
// A short question still wants all of its words.
TEST_F(Ranking, ALongQuestionRanksTheChunkAboutItAboveOneMentioningEveryWord) {
  std::string doc = add_document();
  std::map<std::string, std::string> ids;
  ids["about"] = add_chunk(doc, {.title = "Building a package from source",
                                 .content = "To build a package, unpack its source and build the package with "
                                            "dpkg-buildpackage; build it again after each change to the source."});
  ids["mentions"] = add_chunk(
      doc, {.content = "The mirror keeps every upstream tarball for a while. Our release notes once said that the "
                       "build farm was moved, that a package name had changed, that source mirrors in three "
                       "countries were retired and that the code of conduct was updated; none of it matters here."});
  for (int i = 0; i < 6; ++i) add_chunk(doc, {.content = "unrelated filler text number " + std::to_string(i)});
  auto found = ranked("How do I build a package from upstream source code?", ids);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.front(), "about");
  EXPECT_EQ(ranked("upstream source code", ids).front(), "mentions");
}

// While an index of an older version waits for its rebuild, the search
// still answers from it and from the substring match, and draws no
// conclusion from what that index does not hold.
TEST_F(WordSearch, AnIndexWaitingForItsRebuildStillAnswers) {
  db_.exec("DROP TABLE knowledge_chunks_fts");
  db_.exec("CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5(title, content, source, content=knowledge_chunks, "
           "content_rowid=rowid)");
  db_.exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')");
  EXPECT_EQ(search("packages"), std::vector<std::string>{"install"});
  EXPECT_EQ(search("合同"), std::vector<std::string>{"contract"});
  EXPECT_EQ(search("需要 编辑"), std::vector<std::string>{});
  EXPECT_EQ(search("需要编辑"), std::vector<std::string>{"network"});
}

TEST_F(WordSearch, AVeryLongQuestionIsCutNotRefused) {
  std::string question;
  for (int i = 0; i < 400; ++i) question += "alpha" + std::to_string(i) + " 配置 ";
  // The first words decide; the long tail neither fails the statement nor
  // hides the match of a word near the front.
  EXPECT_EQ(search("network " + question), (std::vector<std::string>{"interfaces", "network"}));
  EXPECT_EQ(search(question), std::vector<std::string>{"network"});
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

// The substring fallback of a lone ASCII word looks only at the chunks whose
// index terms contain the word's stem-proof start; this holds only if the
// index term of every word that contains a query contains that start. Checked
// against the index's own stemmer over words built of porter's suffixes.
TEST(StemProofStart, IsHeldByTheIndexTermOfEveryWordHoldingTheQuery) {
  auto db = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(db.ok()) << db.error();
  const std::vector<std::string> tokenizer = {"porter", sqlite::kWordTokenizerName, sqlite::word_index_version()};
  const std::vector<std::string> stems = {"gener", "relat", "condit", "hop", "happ", "control", "sens",
                                          "agre", "cri", "formal", "electr", "qrx", "tabl", "fall"};
  const std::vector<std::string> middles = {
      "", "y", "ly", "ally", "ation", "ational", "ization", "alities", "ousness", "fulness", "iveness", "icate",
      "ative", "alize", "ical", "ically", "ful", "ness", "ement", "able", "ibility", "ably", "ence", "ency",
      "ance", "ancy", "ize", "izer", "ism", "ous", "ously", "ive", "ively", "ity", "er", "ic", "ant", "ent",
      "ently", "ion", "tional", "logy", "bly", "e", "l", "p", "t", "at", "bl", "iz", "ee"};
  const std::vector<std::string> ends = {"", "s", "es", "ies", "sses", "ed", "ing", "eed", "ly", "ness", "al"};
  size_t checked = 0;
  for (const auto& stem : stems) {
    for (const auto& middle : middles) {
      for (const auto& end : ends) {
        const std::string word = stem + middle + end;
        auto tokens = sqlite::query_tokens_of(db->handle(), tokenizer, word);
        ASSERT_TRUE(tokens.ok()) << tokens.error();
        ASSERT_EQ(tokens->size(), 1u) << word;
        const std::string& term = tokens->front();
        for (size_t begin = 0; begin < word.size(); ++begin) {
          for (size_t length = 1; begin + length <= word.size(); ++length) {
            const std::string start = knowledge::stem_proof_start(word.substr(begin, length));
            ASSERT_NE(term.find(start), std::string::npos)
                << "query " << word.substr(begin, length) << " in " << word << " (term " << term << ", start "
                << start << ")";
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100000u);
  // A query ending in letters no suffix is made of keeps all but its last.
  EXPECT_EQ(knowledge::stem_proof_start("QrsqrqXZ"), "qrsqrqx");
  EXPECT_EQ(knowledge::stem_proof_start("ation"), "");
  EXPECT_EQ(knowledge::stem_proof_start("stuvxyzin"), "stuvxy");
}

class SubstringSearch : public NamedChunkSearch {
 protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    const std::string doc = add_document();
    // Stemmed to "qrstuvxyz" both: the index term no longer holds "ing".
    ids_["long"] = add_chunk(doc, {.content = "The qrstuvxyzing field hums.", .updated_at = 10});
    ids_["past"] = add_chunk(doc, {.content = "It qrstuvxyzed once.", .updated_at = 20});
    ids_["caps"] = add_chunk(doc, {.title = "Glossary", .content = "CONFIGURATIONS for Mixed Case", .updated_at = 30});
    ids_["other"] = add_chunk(doc, {.content = "nothing relevant here", .updated_at = 40});
  }

};

TEST_F(SubstringSearch, ALoneWordIsFoundInsideLongerWordsThroughTheIndexTerms) {
  using Names = std::vector<std::string>;
  // Inside a longer word whose stem lost the end the query reaches into;
  // the other chunk with the same term does not hold the text.
  EXPECT_EQ(search("stuvxyzin"), Names{"long"});
  EXPECT_EQ(search("STUVXY"), (Names{"long", "past"}));
  EXPECT_EQ(search("onfigurat"), Names{"caps"});
  EXPECT_EQ(search("ossar"), Names{"caps"});
  // In no term at all: nothing, without reading the chunks.
  EXPECT_EQ(search("qrstuvw"), Names{});
  EXPECT_EQ(search("zzqqxx"), Names{});
}

class BoundedRanking : public KnowledgeTest {
 protected:
  /// `count` chunks of `document_id` holding `word`, newer ones later.
  void add_common_chunks(const std::string& document_id, int64_t count, int64_t first_time,
                         const std::string& word = "common") {
    db_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
             "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, "
             "source, chunk_index, enabled, created_at, updated_at) SELECT 'bulk_' || ?4 || ?1 || '_' || i, ?1, "
             "knowledge_base_id, 'Bulk', ?4 || ' filler ' || i, ?4 || ' filler ' || i, '', i, 1, 3, ?3 + i "
             "FROM n, knowledge_documents WHERE knowledge_documents.id = ?1",
             document_id, count, first_time, word);
  }

  std::vector<knowledge::KnowledgeChunk> search(const std::string& query, std::vector<std::string> bases) {
    auto db = db_.state().db.lock();
    auto found = knowledge::search_local_chunks(**db, query, 5, bases);
    EXPECT_TRUE(found.ok()) << found.error();
    return found.value_or({});
  }
};

TEST_F(BoundedRanking, AWordInMoreChunksThanTheBudgetIsRankedAmongTheNewest) {
  const std::string doc = add_document();
  const int64_t extra = 300;
  add_common_chunks(doc, knowledge::kRankedRowBudget + extra, 1000);
  const auto found = search("common", {"kb_default"});
  ASSERT_EQ(found.size(), 5u);
  for (const auto& chunk : found) {
    EXPECT_NE(chunk.content.find("common"), std::string::npos) << chunk.content;
    EXPECT_GT(chunk.chunkIndex, extra) << "ranked outside the newest chunks: " << chunk.content;
  }
}

// Two words each in more chunks than the budget, together in only a few
// old ones: the budget bounds the rows walked, not which of the few are
// found, and they come before chunks holding one word.
TEST_F(BoundedRanking, FewChunksHoldingEveryCommonWordAreAllFoundHoweverOld) {
  const std::string doc = add_document();
  std::vector<std::string> both;
  for (int i = 0; i < 3; ++i) both.push_back(add_chunk(doc, {.content = "common meets usual " + std::to_string(i)}));
  add_common_chunks(doc, knowledge::kRankedRowBudget + 50, 1000, "common");
  add_common_chunks(doc, knowledge::kRankedRowBudget + 50, 5000, "usual");
  // Neither word may be in half the chunks, or it would weigh nothing.
  add_common_chunks(doc, 2 * knowledge::kRankedRowBudget, 9000, "other");
  const auto found = search("common usual", {"kb_default"});
  ASSERT_EQ(found.size(), 5u);
  std::vector<std::string> first{found[0].id, found[1].id, found[2].id};
  std::sort(first.begin(), first.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(first, both);
}

TEST_F(BoundedRanking, OlderChunksOfTheAskedBaseAreFoundWhenTheNewestAreElsewhere) {
  const std::string doc = add_document();
  const std::string elsewhere = add_document(add_base("Elsewhere"));
  const std::string a = add_chunk(doc, {.content = "an old common note", .updated_at = 1});
  const std::string b = add_chunk(doc, {.content = "common again", .updated_at = 2});
  add_common_chunks(elsewhere, knowledge::kRankedRowBudget + 100, 1000);
  const auto found = search("common", {"kb_default"});
  std::vector<std::string> ids;
  for (const auto& chunk : found) ids.push_back(chunk.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace ksearch_test
