// The context of a request: what each capability brings in, the knowledge
// from local bases and external sources, their merge, and the stored steps
// that say what was retrieved.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/knowledge_refs.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_runs.h"

namespace engine_test {
namespace {

using knowledge::KnowledgeItem;
using workflow::context::merge_knowledge_references;

KnowledgeItem item(std::string id, std::string provider, std::optional<double> score, size_t chars = 10,
                   std::string source = "s") {
  KnowledgeItem i;
  i.id = std::move(id);
  i.title = i.id;
  i.provider = std::move(provider);
  i.score = score;
  i.content = std::string(chars, 'c');
  i.source = std::move(source);
  return i;
}

std::vector<std::string> ids_of(const std::vector<KnowledgeItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id + "@" + i.provider);
  return out;
}

TEST(KnowledgeMerge, DeduplicatesOrdersAndBoundsTheReferences) {
  // Same id and provider collapse; the same id under another provider stays.
  // Scored first by score; equal or missing scores put local first.
  auto merged = merge_knowledge_references({item("a", "local", std::nullopt), item("b", "wiki", 0.5),
                                            item("a", "local", 0.9), item("a", "wiki", 0.5), item("c", "wiki", std::nullopt),
                                            item("d", "local", 0.5), item("e", "wiki", 0.8)});
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"e@wiki", "d@local", "b@wiki", "a@wiki", "a@local", "c@wiki"}));

  // Without ids, the source and the first 180 characters identify an item.
  KnowledgeItem x = item("  ", "wiki", std::nullopt, 180);
  KnowledgeItem y = x;
  y.content += "different tail";
  EXPECT_EQ(merge_knowledge_references({x, y}).size(), 1u);
  y.source = "other";
  EXPECT_EQ(merge_knowledge_references({x, y}).size(), 2u);

  // The first reference stays however long; the next one that passes the
  // character budget ends the list; at most twelve are kept.
  EXPECT_EQ(ids_of(merge_knowledge_references({item("big", "local", std::nullopt, 25000), item("small", "local", std::nullopt, 1)})),
            (std::vector<std::string>{"big@local"}));
  std::vector<KnowledgeItem> many;
  for (int n = 0; n < 14; ++n) many.push_back(item("i" + std::to_string(n), "local", std::nullopt, 100));
  EXPECT_EQ(merge_knowledge_references(many).size(), 12u);
  std::vector<KnowledgeItem> heavy;
  for (int n = 0; n < 4; ++n) heavy.push_back(item("h" + std::to_string(n), "local", std::nullopt, 6000));
  EXPECT_EQ(merge_knowledge_references(heavy).size(), 3u);
}

class WorkflowContext : public EngineDb {
 protected:
  /// The context of a request answering `text`, stored as the message
  /// `question` (by default the session's newest user message).
  Result<workflow::context::WorkflowContext> prepare(const std::string& text, std::string question = {}) {
    if (question.empty()) {
      question = db.text("SELECT COALESCE((SELECT id FROM messages WHERE session_id = ?1 AND role = 'user' "
                         "ORDER BY created_at DESC, rowid DESC LIMIT 1), '')",
                         session)
                     .value_or("");
    }
    std::string run_id;
    {
      auto conn = db.state().db.lock();
      run_id = workflow::context::start_workflow_run(*conn.value(), request_id, session, "chat", text).value();
    }
    return workflow::context::prepare_workflow_context(*shell, db.state(), run_id, request_id, session, question,
                                                       text, options.completion_timeouts);
  }

  std::string step_detail(const std::string& phase) {
    return db.text("SELECT detail FROM message_run_steps WHERE request_id = ?1 AND phase = ?2", request_id, phase)
        .value_or("<none>");
  }

  void set_caps(const std::string& caps) { db.exec("UPDATE agents SET capabilities_json = ?1 WHERE id = ?2", caps, agent); }

  void add_chunk(const std::string& base, const std::string& title, const std::string& content, int64_t at) {
    db.exec("INSERT OR IGNORE INTO knowledge_bases (id, name, created_at, updated_at) VALUES (?1, ?1, 1, 1)", base);
    db.exec("INSERT OR IGNORE INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) VALUES (?1, ?2, 1)",
            agent, base);
    std::string doc = ids::new_prefixed_id("doc");
    db.exec("INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 1, 1)",
            doc, base, title);
    db.exec("INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, source, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?6)",
            ids::new_prefixed_id("chunk"), doc, base, title, content, at);
  }

  void add_source(const std::string& id, const std::string& url, const std::string& mode = "auto",
                  bool enabled = true) {
    db.exec("INSERT INTO knowledge_sources (id, name, source_type, enabled, retrieval_mode, config_json, timeout_ms, "
            "created_at, updated_at) VALUES (?1, ?1, 'http', ?2, ?3, ?4, 5000, 1, 1)",
            id, enabled ? int64_t{1} : int64_t{0}, mode, jsonx::dump(json{{"url", url}}));
    db.exec("INSERT INTO agent_knowledge_sources (agent_id, source_id, created_at) VALUES (?1, ?2, 1)", agent, id);
  }
};

constexpr const char* kKnowledgeCaps =
    R"({"deepThinking":false,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
    R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":true,"browser":false})";

TEST_F(WorkflowContext, WithoutKnowledgeNothingIsRetrievedAndOnlyThePreparationIsRecorded) {
  db.add_message(session, "user", "hello", 10);
  db.exec("INSERT INTO agent_memory_docs (agent_id, content, updated_at) VALUES (?1, '记忆文档十个字符而已', 1)", agent);
  add_source("src_unused", fake.origin() + "/search");

  auto context = prepare("hello");

  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->agent.id, agent);
  EXPECT_EQ(context->recent_messages.size(), 1u);
  EXPECT_EQ(context->memory, "") << "the agent has no memory capability";
  EXPECT_EQ(context->model.model, "fake-model");
  EXPECT_EQ(context->model.apiKey, " sk-test ");
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"prepare_context:done"}));
  EXPECT_EQ(step_detail("prepare_context"),
            R"({"capabilities":{"browser":false,"contextCompression":false,"dangerousSkills":false,"knowledge":false,)"
            R"("memory":false,"network":true,"safeSkills":true,"shell":false,"workspaceWrite":false},)"
            R"("externalSources":0,"history":1,"knowledge":0,"knowledgeTitles":[],"memoryChars":0,"summaryChars":0})");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WorkflowContext, LocalHitsOrTheNewestChunksAndTheMemoryDocument) {
  set_caps(kKnowledgeCaps);
  db.exec("INSERT INTO agent_memory_docs (agent_id, content, updated_at) VALUES (?1, '记忆文档十个字符而已', 1)", agent);
  add_chunk("kb_one", "Refunds", "Refunds take five days.", 10);
  add_chunk("kb_one", "Shipping", "Parcels ship daily.", 20);
  add_chunk("kb_one", "Returns", "Returns need a receipt.", 30);
  add_chunk("kb_one", "Warranty", "Two years of warranty.", 40);

  auto hit = prepare("refunds");
  ASSERT_TRUE(hit.ok()) << hit.error();
  ASSERT_EQ(hit->knowledge_refs.size(), 1u);
  EXPECT_EQ(hit->knowledge_refs[0].title, "Refunds");
  EXPECT_EQ(hit->knowledge_refs[0].provider, "local");
  EXPECT_EQ(hit->memory, "记忆文档十个字符而已");
  EXPECT_EQ(step_detail("retrieve_knowledge"), R"({"knowledgeBases":1,"queryChars":7,"results":1,"titles":["Refunds"]})");
  EXPECT_NE(step_detail("prepare_context").find(R"("memoryChars":30)"), std::string::npos);

  request_id = "request_" + ids::new_uuid();
  auto fallback = prepare("   ");
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(step_detail("retrieve_knowledge"),
            R"({"knowledgeBases":1,"queryChars":0,"results":3,"titles":["Warranty","Returns","Shipping"]})");
}

TEST_F(WorkflowContext, ExternalSourcesAreQueriedInTurnAndAFailureIsOnlyRecorded) {
  set_caps(kKnowledgeCaps);
  fake.on("POST", "/good", ScriptedResponse::json_answer(200, {{"results", json::array({
                                                                   {{"id", "w1"}, {"title", "Wiki"}, {"content", "From the wiki"}, {"score", 0.7}},
                                                               })}}));
  fake.on("POST", "/bad", ScriptedResponse::text(500, "down"));
  add_source("src_good", fake.origin() + "/good");
  add_source("src_bad", fake.origin() + "/bad");
  add_source("src_manual", fake.origin() + "/manual", "tool_only");
  add_source("src_off", fake.origin() + "/off", "auto", false);

  auto context = prepare("wiki please");

  ASSERT_TRUE(context.ok()) << context.error();
  ASSERT_EQ(context->knowledge_refs.size(), 1u);
  EXPECT_EQ(context->knowledge_refs[0].content, "From the wiki");
  EXPECT_EQ(fake.requests_to("POST", "/manual").size() + fake.requests_to("POST", "/off").size(), 0u);
  EXPECT_EQ(db.text("SELECT status FROM message_run_steps WHERE request_id = ?1 AND phase = "
                    "'retrieve_external_knowledge'",
                    request_id),
            "error");
  json detail = jsonx::parse(step_detail("retrieve_external_knowledge")).value();
  EXPECT_EQ(detail["results"], 1);
  ASSERT_EQ(detail["failures"].size(), 1u);
  EXPECT_EQ(detail["failures"][0]["sourceId"], "src_bad");
  EXPECT_EQ(detail["sources"].size(), 2u);
  EXPECT_NE(step_detail("prepare_context").find(R"("externalSources":4)"), std::string::npos);
}

TEST_F(WorkflowContext, ASourceKeyThatDoesNotOpenFailsThatSourceAloneAndOnlyWhenItIsQueried) {
  // As after copying the database without its key file: no stored key opens.
  set_caps(kKnowledgeCaps);
  fake.on("POST", "/good", ScriptedResponse::json_answer(200, {{"results", json::array({
                                                                   {{"id", "w1"}, {"title", "Wiki"}, {"content", "From the wiki"}},
                                                               })}}));
  add_source("src_good", fake.origin() + "/good");
  add_source("src_locked", fake.origin() + "/locked");
  add_source("src_off", fake.origin() + "/off", "auto", false);
  add_source("src_tool", fake.origin() + "/tool", "tool_only");
  for (const char* id : {"src_locked", "src_off", "src_tool"}) {
    db.exec("INSERT INTO knowledge_source_secrets (source_id, api_key_ciphertext, api_key_iv, updated_at) "
            "VALUES (?1, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', 'AAAAAAAAAAAAAAAAAAAAAA==', 1)",
            std::string(id));
  }

  auto context = prepare("wiki please");

  ASSERT_TRUE(context.ok()) << context.error();
  ASSERT_EQ(context->knowledge_refs.size(), 1u);
  EXPECT_EQ(context->knowledge_refs[0].content, "From the wiki");
  EXPECT_TRUE(fake.requests_to("POST", "/locked").empty());
  json detail = jsonx::parse(step_detail("retrieve_external_knowledge")).value();
  EXPECT_EQ(detail["sources"], json::parse(R"([{"id":"src_good","name":"src_good"},)"
                                           R"({"id":"src_locked","name":"src_locked"}])"));
  EXPECT_EQ(detail["failures"], json::parse(R"([{"error":"Failed to decrypt knowledge source secret.",)"
                                            R"("sourceId":"src_locked","sourceName":"src_locked"}])"));
  EXPECT_EQ(db.text("SELECT status FROM message_run_steps WHERE request_id = ?1 AND phase = "
                    "'retrieve_external_knowledge'",
                    request_id),
            "error");
}

TEST_F(WorkflowContext, OnlyTheNewestMessagesUpToTheRequestsOwnAreReadAndCounted) {
  // 30 messages, the last three sharing one millisecond: they keep the order
  // in which they were stored. Other requests of the session then store
  // theirs, in that millisecond and later: the request answering "c" sees
  // none of them.
  for (int n = 1; n <= 27; ++n) db.add_message(session, n % 2 == 1 ? "user" : "assistant", std::to_string(n), n);
  db.add_message(session, "user", "字字", 100);
  db.add_message(session, "assistant", "b", 100);
  const std::string question = db.add_message(session, "user", "c", 100);
  db.add_message(session, "user", "stored after c in its millisecond", 100);
  db.add_message(session, "assistant", "a later reply", 101);
  db.add_message(session, "user", "a later question", 102);

  auto context = prepare("c", question);

  ASSERT_TRUE(context.ok()) << context.error();
  std::vector<std::string> contents;
  for (const auto& m : context->recent_messages) contents.push_back(m.content);
  std::vector<std::string> expected;
  for (int n = 7; n <= 27; ++n) expected.push_back(std::to_string(n));
  expected.insert(expected.end(), {"字字", "b", "c"});
  EXPECT_EQ(contents, expected);
  EXPECT_EQ(context->history_count, 30);
  // The characters are read by the run only for a usage estimate, after the
  // reply (generation_test): never before the request.
  EXPECT_EQ(context->history_chars, 0);
  EXPECT_NE(step_detail("prepare_context").find(R"("history":30)"), std::string::npos);
}

TEST_F(WorkflowContext, AgentProviderSelectorFallsBackToTheActiveProvider) {
  db.exec("INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
          "capabilities_json, created_at, updated_at) VALUES ('provider_b', 'Backup', 'http://backup', 'k', "
          "'backup-model', 0.2, 0, '{}', 1, 5)");
  struct Case {
    std::string selector;
    std::string model;
  };
  const Case cases[] = {{"", "fake-model"}, {"provider_b", "backup-model"}, {" Backup ", "backup-model"},
                        {"deleted-provider", "fake-model"}};
  for (const auto& c : cases) {
    request_id = "request_" + ids::new_uuid();
    db.exec("UPDATE agents SET default_model = ?1 WHERE id = ?2", c.selector, agent);
    auto context = prepare("hi");
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(context->model.model, c.model) << c.selector;
  }
}

}  // namespace
}  // namespace engine_test
