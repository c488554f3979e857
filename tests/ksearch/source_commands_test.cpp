/*
 * Exercises the commands that create, list, change and delete knowledge sources and link them to
 * agents. Sources are set up either through the commands or by writing rows directly, which allows
 * stored states such as a key left in the configuration. Two rules run through the tests: a key
 * goes to its own store and stays out of answers and of the configuration column, and a refused
 * call changes nothing. The last test skips the commands and calls the retrieval lookup itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/source_links.h"
#include "ksearch/source_fixture.h"

namespace ksearch_test {
namespace {

class SourceCommands : public SourceTest {
 protected:
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& source : list) out.push_back(source["name"]);
    return out;
  }
  // Hands the answer back unchecked, since tests need refusals as well as successes.
  Result<json> update(const std::string& id, const json& input) {
    return call("update_knowledge_source", {{"id", id}, {"input", input}});
  }
};

TEST_F(SourceCommands, ListOrdersEnabledThenNewestThenNameAndNeverShowsAKey) {
  // The flag sorts before the time: flag 2 comes first and flag 0 last despite time 99. In
  // between, 50 beats 10, and the two sources at 50 go by name.
  insert_source("b-old", "http", 1, 10);
  insert_source("off", "http", 0, 99);
  insert_source("odd flag", "http", 2, 98);
  insert_source("a-new", "http", 1, 50, R"({"apiKey":"sk-left-in-clear","url":"u"})");
  insert_source("c-new", "http", 1, 50);
  auto listed = call("list_knowledge_sources");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // A stored 2 sorts above 1 in SQL but reads as disabled.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"odd flag", "a-new", "c-new", "b-old", "off"}));
  EXPECT_EQ((*listed)[0]["enabled"], false);
  // The key is cut from the answer while the rest of the configuration stays.
  EXPECT_EQ((*listed)[1]["configJson"], R"({"url":"u"})");
}

TEST_F(SourceCommands, UpdateReplacesTheKeyOnlyWhenANewOneComes) {
  std::string id = create(source_input("Wiki", R"({"url":"http://a","apiKey":" first-key "})"));
  struct Step {
    std::string config;
    std::string key_after;
  };
  // The steps share one source, so each starts from the key the last one left. A missing, blank or
  // non-text key keeps it; the first key was trimmed on creation.
  const Step steps[] = {
      {R"({"url":"http://b"})", "first-key"},
      {R"({"url":"http://b","apiKey":"   "})", "first-key"},
      {R"({"url":"http://b","apiKey":7})", "first-key"},
      {R"({"url":"http://b","apiKey":"second-key"})", "second-key"},
  };
  for (const auto& step : steps) {
    auto updated = update(id, source_input(" Wiki 2 ", step.config, 99, " http ", false, 45000));
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ((*updated)["configJson"], R"({"url":"http://b"})") << step.config;
    EXPECT_EQ(attached_key(id), step.key_after) << step.config;
  }
  // Zeros are raised to the lower limits, a timeout of 1000 ms and a topK of 1. Both times are
  // equal because the clock stands still.
  auto updated = update(id, source_input("Wiki 2", R"({"url":"http://b"})", 0, "http", false, 0));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(jsonx::dump(*updated), R"({"id":")" + id +
                                       R"(","name":"Wiki 2","description":"","sourceType":"http","enabled":false,)"
                                       R"("retrievalMode":"auto","configJson":"{\"url\":\"http://b\"}",)"
                                       R"("timeoutMs":1000,"topK":1,"createdAt":1700000000000,)"
                                       R"("updatedAt":1700000000000})");
}

TEST_F(SourceCommands, UpdateMovesAKeyLeftInAnOldConfigurationIntoTheKeyStore) {
  // Written straight to the table, since create would move the key out of the configuration.
  std::string id = insert_source("Old", "http", 1, 1, R"({"url":"u","apiKey":" legacy-key "})");
  // The input has no key, so the one kept afterwards must come from the old row, trimmed.
  auto updated = update(id, source_input("Old", R"({"url":"u"})"));
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(db_.text("SELECT config_json FROM knowledge_sources WHERE id = ?1", id), R"({"url":"u"})");
  EXPECT_EQ(attached_key(id), "legacy-key");
}

TEST_F(SourceCommands, KeysNeverReachTheDatabaseInClear) {
  const std::string key = "sk-live-0123456789-abcdef";
  std::string id = create(source_input("Wiki", R"({"url":"http://a","apiKey":")" + key + R"("})"));
  // The second key begins with the first, so each search for the first finds both.
  ASSERT_TRUE(update(id, source_input("Wiki", R"({"url":"http://a","apiKey":")" + key + R"(-2"})")).ok());
  auto listed = call("list_knowledge_sources");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(jsonx::dump(*listed).find(key), std::string::npos);
  EXPECT_EQ(db_.text("SELECT config_json FROM knowledge_sources WHERE id = ?1", id), R"({"url":"http://a"})");
  EXPECT_EQ(database_bytes().find(key), std::string::npos);
  EXPECT_EQ(attached_key(id), key + "-2");
}

TEST_F(SourceCommands, UpdateRefusalsWriteNothing) {
  std::string id = create(source_input("Wiki", R"({"url":"http://a"})"));
  struct Case {
    std::string id;
    json input;
    std::string error;
  };
  // The id is matched exactly: a leading blank makes it unknown. The array is valid JSON but no
  // object, and an mcp source needs a tool that can be found.
  const Case cases[] = {
      {"knowledge_source_missing", source_input("n", "{}"), "Query returned no rows"},
      {" " + id, source_input("n", "{}"), "Query returned no rows"},
      {id, source_input(" ", "{}"), "Knowledge source name is required."},
      {id, source_input("n", "[]"), "Knowledge source config must be a JSON object."},
      {id, source_input("n", R"({"skillId":"nothing"})", 6, "mcp"),
       "Selected MCP tool was not found. Refresh MCP tools first."},
  };
  for (const auto& c : cases) {
    auto answer = update(c.id, c.input);
    ASSERT_FALSE(answer.ok()) << c.input.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(db_.text("SELECT name FROM knowledge_sources WHERE id = ?1", id), "Wiki");
}

TEST_F(SourceCommands, DeleteTakesTheKeyAndTheLinksAlong) {
  std::string agent = db_.add_agent("Helper");
  std::string id = create(source_input("Wiki", R"({"url":"http://a","apiKey":"k"})"));
  // The link is made first so that the delete has a row to clear in each of the two tables.
  ASSERT_TRUE(call("save_agent_knowledge_source_ids", {{"agentId", agent}, {"sourceIds", {id}}}).ok());
  auto deleted = call("delete_knowledge_source", {{"id", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, json(nullptr));
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets"), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM agent_knowledge_sources"), 0);
  // Deleting an id that is already gone succeeds, unlike delete_knowledge.
  auto again = call("delete_knowledge_source", {{"id", id}});
  ASSERT_TRUE(again.ok()) << again.error();
}

TEST_F(SourceCommands, SavingLinksNormalisesIdsAndAnswersInListOrder) {
  std::string agent = db_.add_agent("Helper");
  // Ids sort a < b, but b is the newer source, so it is listed first.
  std::string a = "knowledge_source_a";
  std::string b = "knowledge_source_b";
  db_.exec("INSERT INTO knowledge_sources (id, name, created_at, updated_at) VALUES (?1, 'A', 1, 10), (?2, 'B', 1, 20)",
           a, b);
  // A time of its own marks the link rows written by this save.
  util::set_clock_for_testing([] { return int64_t{1234}; });
  // Four entries become two: the blank one is dropped, the padded one trimmed and the repeated b
  // counted once.
  auto saved = call("save_agent_knowledge_source_ids", {{"agentId", agent}, {"sourceIds", {b, " " + a + "\t", b, ""}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, json({b, a}));
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM agent_knowledge_sources WHERE agent_id = ?1 AND created_at = 1234", agent),
            2);
  auto listed = call("list_agent_knowledge_source_ids", {{"agentId", agent}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, json({b, a}));

  // Refusals change nothing.
  auto unknown_source = call("save_agent_knowledge_source_ids", {{"agentId", agent}, {"sourceIds", {a, "nope"}}});
  ASSERT_FALSE(unknown_source.ok());
  EXPECT_EQ(unknown_source.error(), "Invalid knowledge source.");
  auto unknown_agent = call("save_agent_knowledge_source_ids", {{"agentId", "agent_nope"}, {"sourceIds", {a}}});
  ASSERT_FALSE(unknown_agent.ok());
  EXPECT_EQ(unknown_agent.error(), "Agent not found.");
  EXPECT_EQ(*call("list_agent_knowledge_source_ids", {{"agentId", agent}}), json({b, a}));

  auto cleared = call("save_agent_knowledge_source_ids", {{"agentId", agent}, {"sourceIds", json::array()}});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, json::array());
  // Listing for an unknown agent gives an empty list, while saving for one is an error.
  EXPECT_EQ(*call("list_agent_knowledge_source_ids", {{"agentId", "agent_nope"}}), json::array());
}

TEST_F(SourceCommands, AgentSourcesForRetrievalIncludeEveryLinkedSource) {
  std::string agent = db_.add_agent("Helper");
  std::string off = insert_source("Off", "http", 0, 90, R"({"url":"x"})");
  std::string mcp = insert_source("Tool", "mcp", 1, 10);
  insert_source("Unlinked", "http", 1, 50);
  db_.exec("INSERT INTO agent_knowledge_sources (agent_id, source_id, created_at) VALUES (?1, ?2, 1), (?1, ?3, 1)",
           agent, off, mcp);
  auto db = db_.state().db.lock();
  auto sources = knowledge::list_agent_sources(**db, agent);
  ASSERT_TRUE(sources.ok()) << sources.error();
  ASSERT_EQ(sources->size(), 2u);
  // The enabled source comes first although the disabled one is newer, 90 against 10.
  EXPECT_EQ((*sources)[0].id, mcp);
  EXPECT_EQ((*sources)[1].id, off);
  EXPECT_EQ((*sources)[1].config_json, R"({"url":"x"})");
}

}  // namespace
}  // namespace ksearch_test
