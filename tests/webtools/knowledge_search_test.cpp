#include "skills/builtins/knowledge_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ids.h"
#include "sessions/session_db.h"
#include "skills/builtins/dispatch.h"

namespace {

using skills::builtins::read_knowledge_limit;

class KnowledgeTool : public testing::Test {
 protected:
  void SetUp() override {
    agent_ = db_.add_agent("Reader");
    session_ = db_.add_session(agent_);
  }

  /// The tool as the tool loop reaches it: through the dispatcher, by name.
  Result<std::string> search(const json& arguments, bool is_zh = false, std::optional<std::string> session = {}) {
    auto db = db_.state().db.lock();
    skills::SkillRecord skill;
    skill.name = "knowledge_search";
    const std::optional<std::string> no_workspace;
    const std::string request_id;
    return skills::builtins::dispatch_builtin(*db.value(), session.value_or(session_), skill, arguments, no_workspace,
                                              request_id, is_zh);
  }

  std::string add_base(int64_t updated_at) {
    std::string id = ids::new_prefixed_id("kb");
    db_.exec("INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?1, ?1, '', 1, ?2)",
             id, updated_at);
    return id;
  }

  void bind(const std::string& base) {
    db_.exec("INSERT INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) VALUES (?1, ?2, 1)", agent_,
             base);
  }

  struct Chunk {
    std::string title = "Chunk";
    std::string content = {};
    std::string source = {};
    std::optional<int64_t> page = {};
    int64_t updated_at = 10;
  };
  void add_chunk(const std::string& base, const Chunk& chunk) {
    std::string document = ids::new_prefixed_id("doc");
    db_.exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, file_type, "
             "created_at, updated_at) VALUES (?1, ?2, 'Doc', 'doc.txt', '', 'txt', 1, 1)",
             document, base);
    db_.exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, source, page_number, "
             "chunk_index, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 1, 1, ?8)",
             ids::new_prefixed_id("chunk"), document, base, chunk.title, chunk.content, chunk.source, chunk.page,
             chunk.updated_at);
  }

  testdb::SessionDb db_;
  std::string agent_;
  std::string session_;
};

TEST_F(KnowledgeTool, TheSessionIsLookedUpFirst) {
  auto unknown = search({{"query", " "}}, false, "session_missing");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Query returned no rows");

  for (const json& blank : {json{{"query", " \t"}}, json{{"query", 4}}, json::object(), json::array()}) {
    auto refused = search(blank);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "knowledge_search requires a query argument.");
  }
  EXPECT_EQ(search(json::object(), true).error(), "knowledge_search 需要 query 参数");
}

TEST_F(KnowledgeTool, NothingBoundOrNothingFound) {
  std::string unbound = add_base(5);
  add_chunk(unbound, {.content = "tax rules for everyone"});
  auto nothing = search({{"query", "  tax rules  "}});
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(*nothing, "No content matching \"tax rules\" was found in the knowledge bases available to this agent.");

  std::string gone = add_base(6);
  bind(gone);
  db_.exec("DELETE FROM knowledge_bases WHERE id = ?1", gone);
  EXPECT_EQ(*search({{"query", "tax"}}, true), "未在该智能体可用的知识库中找到与「tax」匹配的内容。");
}

TEST_F(KnowledgeTool, EntriesShowTitleExcerptAndSource) {
  std::string base = add_base(5);
  bind(base);
  add_chunk(base, {.title = "Setup guide", .content = "alpha install steps", .source = "manual.pdf", .page = 3});
  add_chunk(base, {.title = "", .content = "bravo notes", .source = "a.pdf"});
  add_chunk(base, {.title = "Cover", .content = "charlie cover", .source = "a.pdf", .page = 0});
  add_chunk(base, {.title = "Blank source", .content = "delta text", .source = "   ", .page = 3});

  EXPECT_EQ(*search({{"query", "alpha"}}), "1. Setup guide\nalpha install steps\nSource: manual.pdf, page: 4");
  EXPECT_EQ(*search({{"query", "alpha"}}, true), "1. Setup guide\nalpha install steps\n来源: manual.pdf，页码：4");
  EXPECT_EQ(*search({{"query", "bravo"}}), "1. \nbravo notes\nSource: a.pdf");
  EXPECT_EQ(*search({{"query", "charlie"}}), "1. Cover\ncharlie cover\nSource: a.pdf, page: 1");
  EXPECT_EQ(*search({{"query", "delta"}}), "1. Blank source\ndelta text");
}

TEST_F(KnowledgeTool, HitsAreNumberedAndCut) {
  std::string base = add_base(5);
  bind(base);
  std::string long_text = "zebra ";
  for (int i = 0; i < 2000; ++i) long_text += "知";
  add_chunk(base, {.title = "Long", .content = long_text});
  for (int i = 0; i < 9; ++i) add_chunk(base, {.title = "Z" + std::to_string(i), .content = "zebra crossing"});

  auto six = search({{"query", "zebra"}, {"limit", 10}});
  ASSERT_TRUE(six.ok()) << six.error();
  std::vector<std::string> entries;
  for (size_t start = 0;;) {
    size_t gap = six->find("\n\n", start);
    entries.push_back(six->substr(start, gap == std::string::npos ? std::string::npos : gap - start));
    if (gap == std::string::npos) break;
    start = gap + 2;
  }
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(entries[i].starts_with(std::to_string(i + 1) + ". "));
  EXPECT_FALSE(six->ends_with("\n"));

  auto one = search({{"query", "知"}, {"limit", 0}});
  ASSERT_TRUE(one.ok()) << one.error();
  std::string expected = "1. Long\nzebra ";
  for (int i = 0; i < 894; ++i) expected += "知";
  EXPECT_EQ(*one, expected);
}

TEST(KnowledgeToolArgs, LimitIsClampedOrDefaulted) {
  struct Case {
    json value;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      {0, 1}, {-5, 1}, {3, 3}, {6, 6}, {7, 6}, {10, 6}, {3.0, 4}, {"3", 4}, {1e2, 4}, {nullptr, 4},
      {json(18446744073709551615ull), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(read_knowledge_limit({{"query", "q"}, {"limit", c.value}}), c.limit);
  }
  EXPECT_EQ(read_knowledge_limit({{"query", "q"}}), 4);
}

}  // namespace
