/*
 * Runs the create_knowledge_source command through the inline fixture and compares its answers
 * with the rows left in knowledge_sources and knowledge_source_secrets. Requests are built by
 * source_input, sent by create, and then checked by querying the database directly. Cases within
 * one test share a database, so successful ones look up their rows by the returned id, while
 * whole-table counts serve the tests where creation fails.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "inline/inline_fixture.h"
#include "knowledge/source_record.h"
#include "knowledge/source_secret.h"
#include "platform/secret_store.h"

namespace inline_test {
namespace {

// The defaults form a request that is accepted, so a test changes only what it is about. The
// description is padded on purpose, to let the trimming show in the stored record.
json source_input(const std::string& name = "Docs", const std::string& type = "http", const std::string& mode = "auto",
                  const std::string& config = "", int64_t timeout_ms = 5000, int64_t top_k = 6) {
  return {{"name", name},         {"description", " about "}, {"sourceType", type},     {"enabled", true},
          {"retrievalMode", mode}, {"configJson", config},      {"timeoutMs", timeout_ms}, {"topK", top_k}};
}

class CreateKnowledgeSource : public InlineCommands {
 protected:
  Result<json> create(const json& input) { return call("create_knowledge_source", {{"input", input}}); }

  int64_t source_count() { return db_.count("SELECT COUNT(*) FROM knowledge_sources"); }

  // The column name is joined into the SQL because a bound parameter can only stand for a value,
  // so pass literals only. An absent value becomes "<null>", which makes a comparison fail with
  // readable text.
  std::string stored(const std::string& id, const std::string& column) {
    return db_.text("SELECT " + column + " FROM knowledge_sources WHERE id = ?1", id).value_or("<null>");
  }

  void add_skill(const std::string& id, const std::string& handler_type) {
    db_.exec("INSERT INTO skills (id, name, handler_type, created_at, updated_at) VALUES (?1, ?1, ?2, 1, 1)", id,
             handler_type);
  }
};

// The first row has a blank name, a wrong type, a wrong mode and a configuration that is no
// object, yet the name error must be the one reported. Later rows give a valid name and reach the
// rules behind it.
TEST_F(CreateKnowledgeSource, RulesRefuseInTheirOrderAndWriteNothing) {
  // This skill exists but is not an MCP one, so the last case shows that a matching id alone is
  // not enough.
  add_skill("skill_calculator", "builtin");
  struct Case {
    json input;
    std::string error;  // contained in the answer
  };
  const Case cases[] = {
      {source_input("   ", "HTTP", "Auto", "[]"), "Knowledge source name is required."},
      {source_input("n", "HTTP"), "Knowledge source type must be http or mcp."},
      {source_input("n", " Http"), "Knowledge source type must be http or mcp."},
      {source_input("n", "http", "Auto"), "Invalid knowledge source retrieval mode."},
      {source_input("n", "http", "auto", "[1]"), "Knowledge source config must be a JSON object."},
      {source_input("n", "http", "auto", "7"), "Knowledge source config must be a JSON object."},
      {source_input("n", "http", "auto", R"({"url":)"), "line 1, column"},
      // An MCP source's configuration is read as sent: blank is not "{}" here.
      {source_input("n", "mcp", "auto", ""), "line 1, column"},
      {source_input("n", " mcp ", "auto", R"({"skillId":"  "})"), "MCP knowledge source requires a synced MCP tool."},
      {source_input("n", "mcp", "auto", R"({"skillId":7})"), "MCP knowledge source requires a synced MCP tool."},
      {source_input("n", "mcp", "auto", R"({"skillId":"skill_calculator"})"),
       "Selected MCP tool was not found. Refresh MCP tools first."},
  };
  for (const auto& c : cases) {
    auto answer = create(c.input);
    ASSERT_FALSE(answer.ok()) << c.input.dump();
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.input.dump() << " -> " << answer.error();
  }
  // Counted after the loop, so a row left behind by any refused case would show.
  EXPECT_EQ(source_count(), 0);
}

// The skill is found although its id is padded, but the configuration is stored with the padding
// intact: trimming there serves the lookup only.
TEST_F(CreateKnowledgeSource, AnswersTheStoredRecordWithTrimmedTexts) {
  add_skill("mcp_docs_search", "mcp");
  auto answer = create(source_input("  Team wiki ", " mcp ", " manual_sync ", R"({"skillId":" mcp_docs_search "})"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string id = (*answer)["id"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("knowledge_source_", 0), 0u) << id;
  // Comparing the whole text pins the order of the fields as well as their values.
  EXPECT_EQ(jsonx::dump(*answer),
            R"({"id":")" + id + R"(","name":"Team wiki","description":"about","sourceType":"mcp","enabled":true,)"
            R"("retrievalMode":"manual_sync","configJson":"{\"skillId\":\" mcp_docs_search \"}","timeoutMs":5000,)"
            R"("topK":6,"createdAt":1700000000000,"updatedAt":1700000000000})");
  EXPECT_EQ(stored(id, "source_type"), "mcp");
}

TEST_F(CreateKnowledgeSource, TimeOutAndResultCountAreClamped) {
  struct Case {
    int64_t timeout_ms, top_k, stored_timeout, stored_top_k;
  };
  // The limits are 1000 to 30000 for the timeout and 1 to 12 for the result count: 500 becomes
  // 1000, and 50 becomes 12. Values exactly on a limit stay unchanged, and the 64-bit extremes
  // must clamp without wrapping round.
  const Case cases[] = {
      {500, 0, 1000, 1},       {60000, 50, 30000, 12}, {-5, 99, 1000, 12},
      {1000, 1, 1000, 1},      {30000, 12, 30000, 12}, {INT64_MIN, INT64_MAX, 1000, 12},
  };
  for (const auto& c : cases) {
    auto answer = create(source_input("n", "http", "auto", "", c.timeout_ms, c.top_k));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["timeoutMs"], c.stored_timeout) << c.timeout_ms;
    EXPECT_EQ((*answer)["topK"], c.stored_top_k) << c.top_k;
    std::string id = (*answer)["id"];
    // The row is read too, so that an answer showing clamped values over unclamped storage would
    // fail.
    EXPECT_EQ(db_.count("SELECT timeout_ms FROM knowledge_sources WHERE id = ?1", id), c.stored_timeout);
    EXPECT_EQ(db_.count("SELECT top_k FROM knowledge_sources WHERE id = ?1", id), c.stored_top_k);
  }
}

TEST_F(CreateKnowledgeSource, TheApiKeyLeavesTheConfigurationAndIsKeptEncrypted) {
  struct Case {
    std::string config;
    std::string stored_config;
    std::optional<std::string> key;
  };
  // A top-level apiKey is removed even when it is a number or blank, but only a non-blank string
  // yields a secret row, trimmed. A nested apiKey is left alone. Configurations are rewritten
  // compactly with sorted keys, so {"b":1,"a":{"d":2,"c":3}} is stored with "a" first and "c"
  // before "d".
  const Case cases[] = {
      {"", "{}", std::nullopt},
      {"  \n ", "{}", std::nullopt},
      {R"({"url":"https://kb.example/q","apiKey":"  sk-team-secret-0042  "})", R"({"url":"https://kb.example/q"})",
       "sk-team-secret-0042"},
      {R"({"apiKey":7})", "{}", std::nullopt},
      {R"({"apiKey":"   "})", "{}", std::nullopt},
      {R"( {"b":1,"a":{"d":2,"c":3}} )", R"({"a":{"c":3,"d":2},"b":1})", std::nullopt},
      {R"({"nested":{"apiKey":"stays"}})", R"({"nested":{"apiKey":"stays"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = create(source_input("n", "http", "auto", c.config));
    ASSERT_TRUE(answer.ok()) << c.config << ": " << answer.error();
    std::string id = (*answer)["id"];
    EXPECT_EQ((*answer)["configJson"], c.stored_config) << c.config;
    EXPECT_EQ(stored(id, "config_json"), c.stored_config) << c.config;
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets WHERE source_id = ?1", id), c.key ? 1 : 0);
    if (!c.key) continue;

    // The key is nowhere in the clear, and reads back under this install's key.
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets WHERE instr(api_key_ciphertext, ?1) > 0 "
                        "OR instr(api_key_iv, ?1) > 0",
                        *c.key),
              0);
    EXPECT_EQ(jsonx::dump(*answer).find(*c.key), std::string::npos);
    // What lock() returns is local to the loop body, so it is gone before the next case calls
    // create.
    auto db = db_.state().db.lock();
    auto source = knowledge::load_source(*db.value(), id);
    ASSERT_TRUE(source.ok()) << source.error();
    // The directory is needed to read the key back, since the install's key file lives there.
    auto attached = knowledge::attach_source_api_key(*db.value(), db_.dir(), source.take_value());
    ASSERT_TRUE(attached.ok()) << attached.error();
    // The URL is written out, so this fits only the one case that has a key; another such case
    // would need its own expected text.
    EXPECT_EQ(attached->config_json, R"({"apiKey":")" + *c.key + R"(","url":"https://kb.example/q"})");
  }
}

TEST_F(CreateKnowledgeSource, AKeyThatCannotBeStoredFailsButTheRowStays) {
  // The temporary stream is closed at the end of this statement, so the bad key file is complete
  // before create runs.
  std::ofstream(db_.dir() / secrets::kKeyFileName) << "not a key\n";
  auto answer = create(source_input("n", "http", "auto", R"({"apiKey":"k"})"));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("damaged"), std::string::npos) << answer.error();
  // The source row is written before the key is stored and is not undone when that fails. Its
  // configuration has already lost the key, so nothing of it remains in the table.
  EXPECT_EQ(source_count(), 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets"), 0);
  EXPECT_EQ(db_.text("SELECT config_json FROM knowledge_sources"), "{}");
}

TEST_F(CreateKnowledgeSource, TheInputObjectIsReadStrictly) {
  // Two fields are missing, but the error names only `description`, which comes before `topK` in
  // the request.
  json missing_two = source_input();
  missing_two.erase("topK");
  missing_two.erase("description");
  json fraction = source_input();
  fraction["timeoutMs"] = 1.5;
  json text_flag = source_input();
  text_flag["enabled"] = "true";
  json too_large = source_input();
  // The cast comes before the addition because adding 1 to INT64_MAX as a signed number would
  // overflow. The result, 9223372036854775808, is the smallest integer too large for the field.
  too_large["topK"] = static_cast<uint64_t>(INT64_MAX) + 1;
  const std::pair<json, std::string> cases[] = {
      {missing_two, "invalid args `input` for command `create_knowledge_source`: missing field `description`"},
      {fraction,
       "invalid args `input` for command `create_knowledge_source`: invalid type for `timeoutMs`: floating point "
       "`1.5`, expected a signed 64-bit integer"},
      {text_flag,
       "invalid args `input` for command `create_knowledge_source`: invalid type for `enabled`: string \"true\", "
       "expected a boolean"},
      {too_large,
       "invalid args `input` for command `create_knowledge_source`: invalid value for `topK`: integer "
       "`9223372036854775808`, expected a signed 64-bit integer"},
  };
  for (const auto& [input, error] : cases) {
    auto answer = create(input);
    ASSERT_FALSE(answer.ok()) << input.dump();
    // Only the start of the message is compared, so further text may follow it.
    EXPECT_EQ(answer.error().rfind(error, 0), 0u) << answer.error();
  }
  // Input that fails to decode must not leave a row either.
  EXPECT_EQ(source_count(), 0);
}

}  // namespace
}  // namespace inline_test
