// Agent records and commands on a real seeded database: input rules and their
// order, the listing's language rule, deletion and its dependants.
#include "models/agent_commands.h"

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "app/agent_capabilities.h"
#include "db/seeds.h"
#include "models/agent_record.h"
#include "platform/text.h"

namespace {

using agents_test::AgentsDb;

agents::AgentInput input(std::string name, std::string default_model = "", std::string caps = "{}") {
  return agents::AgentInput{std::move(name), " A description ", "\tThe prompt\n", std::move(default_model),
                            std::move(caps)};
}

std::string english_prompt_of_work_assistant() {
  return std::string(db::seeds::default_agent_templates()[0].system_prompt_en);
}

class AgentCommands : public AgentsDb {
 protected:
  std::string seeded_id(const std::string& name) {
    auto id = db_.query_row("SELECT id FROM agents WHERE name = ?1", [](const sqlite::Statement& r) { return r.column_text(0); },
                            name);
    EXPECT_TRUE(id.ok()) << name;
    return id.value_or("");
  }
};

TEST_F(AgentCommands, CreateStoresTrimmedTextsAndCanonicalFlags) {
  std::string provider = insert_provider("Mine");
  struct Case {
    std::string caps;
    AgentCapabilities expected;
  };
  AgentCapabilities shell_on;
  shell_on.shell = true;
  for (const Case& c : {Case{"not json", AgentCapabilities{}}, Case{R"({"shell":true})", shell_on}}) {
    auto created = agents::create_agent(db_, input("  Helper  ", " " + provider + " ", c.caps));
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->name, "Helper");
    EXPECT_EQ(created->description, "A description");
    EXPECT_EQ(created->system_prompt, "The prompt");
    EXPECT_EQ(created->default_model, provider);
    EXPECT_EQ(created->capabilities_json, agents::capabilities_to_json(c.expected));
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_EQ(created->id.rfind("agent_", 0), 0u);
  }
}

TEST_F(AgentCommands, InputRulesFailInTheirOrderAndInTheInterfaceLanguage) {
  std::string provider = insert_provider("Named Provider");
  struct Case {
    const char* language;
    std::string name;
    std::string default_model;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"en", "   ", "no-such-provider", "Agent name is required."},
      {"zh-CN", "\u3000", "no-such-provider", "智能体名称不能为空"},
      {"en", "A", "Named Provider", "Please choose a valid model provider."},  // a name is not an id
      {"en", "A", "openai-compatible", "Please choose a valid model provider."},
      {"zh-CN", "A", "missing", "请选择有效的模型提供商"},
      {"en", "A", "   ", ""},
      {"en", "A", provider, ""},
  };
  for (const Case& c : cases) {
    set_ui_language(c.language);
    auto created = agents::create_agent(db_, input(c.name, c.default_model));
    if (c.error.empty()) {
      ASSERT_TRUE(created.ok()) << created.error();
      EXPECT_EQ(created->default_model, text::trim(c.default_model));
    } else {
      ASSERT_FALSE(created.ok()) << c.name << "/" << c.default_model;
      EXPECT_EQ(created.error(), c.error);
    }
  }
}

TEST_F(AgentCommands, UpdateChecksTheInputBeforeTheIdAndKeepsCreationTime) {
  auto created = agents::create_agent(db_, input("First"));
  ASSERT_TRUE(created.ok());
  struct Case {
    std::string id;
    std::string name;
    std::string default_model;
    std::string error;
  };
  const Case cases[] = {
      {"agent_unknown", " ", "bad", "Agent name is required."},
      {"agent_unknown", "A", "bad", "Please choose a valid model provider."},
      {"agent_unknown", "A", "", "Could not find the agent to update."},
      {" " + created->id + " ", "A", "", "Could not find the agent to update."},  // ids are used as sent
  };
  for (const Case& c : cases) {
    auto updated = agents::update_agent(db_, c.id, input(c.name, c.default_model));
    ASSERT_FALSE(updated.ok()) << c.id;
    EXPECT_EQ(updated.error(), c.error);
  }

  ASSERT_TRUE(db_.execute("UPDATE agents SET created_at = 5, updated_at = 5 WHERE id = ?1", created->id).ok());
  auto updated = agents::update_agent(db_, created->id, input(" Renamed ", "", R"({"dangerousSkills":true})"));
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_EQ(updated->created_at, 5);
  EXPECT_GT(updated->updated_at, 5);
  AgentCapabilities expected;
  expected.dangerousSkills = expected.workspaceWrite = expected.shell = true;
  EXPECT_EQ(updated->capabilities_json, agents::capabilities_to_json(expected));

  auto listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().id, created->id) << "a fresh update moves the agent to the front";
}

TEST_F(AgentCommands, SeededAgentCanBeSavedBackWithItsOwnDefaultModel) {
  const std::string work = seeded_id("Work Assistant");
  auto stored = agents::load_agent(db_, work);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->default_model, "openai-compatible");

  auto unchanged = agents::update_agent(
      db_, work, agents::AgentInput{stored->name, stored->description, stored->system_prompt, stored->default_model,
                                    stored->capabilities_json});
  ASSERT_TRUE(unchanged.ok()) << unchanged.error();
  EXPECT_EQ(unchanged->default_model, "openai-compatible");

  // Only the agent's own stored value passes: another agent cannot take it up.
  auto other = agents::create_agent(db_, input("Other"));
  ASSERT_TRUE(other.ok());
  auto adopted = agents::update_agent(db_, other->id, input("Other", "openai-compatible"));
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error(), "Please choose a valid model provider.");
}

TEST_F(AgentCommands, ListShowsUneditedDefaultAgentsInTheInterfaceLanguageWithoutRewritingThem) {
  const std::string work = seeded_id("Work Assistant");
  set_ui_language("zh-CN");
  auto listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  const auto& templates = db::seeds::default_agent_templates();
  for (const auto& record : *listed) {
    bool is_default = false;
    for (const auto& t : templates) {
      if (record.name == t.name_zh) {
        is_default = true;
        EXPECT_EQ(record.description, t.description_zh);
        EXPECT_EQ(record.system_prompt, t.system_prompt_zh);
      }
    }
    EXPECT_TRUE(is_default) << record.name;
  }
  auto by_id = agents::load_agent(db_, work);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->name, "Work Assistant") << "the stored row keeps its seed language";

  // Edited texts, or texts mixing the two languages, are shown as stored.
  ASSERT_TRUE(db_.execute("UPDATE agents SET description = 'Mine' WHERE id = ?1", work).ok());
  const std::string coding = seeded_id("Coding Assistant");
  ASSERT_TRUE(db_.execute("UPDATE agents SET name = ?2 WHERE id = ?1", coding, std::string(templates[1].name_zh)).ok());
  set_ui_language("en");
  listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok());
  for (const auto& record : *listed) {
    if (record.id == work) {
      EXPECT_EQ(record.name, "Work Assistant");
    }
    if (record.id == coding) {
      EXPECT_EQ(record.name, templates[1].name_zh);
    }
  }
}

TEST_F(AgentCommands, ChineseSeedIsListedInEnglish) {
  open_seeded("zh_CN.UTF-8");
  set_ui_language("en");
  auto listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok());
  bool found = false;
  for (const auto& record : *listed) {
    if (record.name != "Work Assistant") continue;
    found = true;
    EXPECT_EQ(record.system_prompt, english_prompt_of_work_assistant());
    auto stored = agents::load_agent(db_, record.id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->name, "工作助手");
  }
  EXPECT_TRUE(found);
}

TEST_F(AgentCommands, ListingFailsWholeOnARowOfTheWrongTypeAndIsEmptyForAnEmptyTable) {
  ASSERT_TRUE(db_.execute("UPDATE agents SET created_at = 'soon' WHERE name = 'Coding Assistant'").ok());
  auto listed = agents::list_agents(db_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Invalid column type Text at index: 6, name: created_at");

  ASSERT_TRUE(db_.exec_batch("PRAGMA foreign_keys = OFF; DELETE FROM agents;").ok());
  listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(AgentCommands, LoadSessionAgentFollowsTheSession) {
  const std::string coding = seeded_id("Coding Assistant");
  const std::string session = insert_session(coding, 10);
  auto agent = models::agent::load_session_agent(db_, session);
  ASSERT_TRUE(agent.ok()) << agent.error();
  EXPECT_EQ(agent->id, coding);
  auto missing = models::agent::load_session_agent(db_, "session_unknown");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(AgentCommands, DeleteRemovesDependantsAndDetachesReferences) {
  const std::string coding = seeded_id("Coding Assistant");
  const std::string session = insert_session(coding, 10);
  ASSERT_TRUE(db_.execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', ?1, 'user', 'hi', 1)",
                          session).ok());
  ASSERT_TRUE(db_.execute("INSERT INTO agent_memory_docs (agent_id, content, updated_at) VALUES (?1, 'x', 1)", coding).ok());
  ASSERT_TRUE(db_.execute("INSERT INTO channels (id, channel_type, name, default_agent_id, created_at, updated_at) "
                          "VALUES ('c1', 'feishu', 'F', ?1, 1, 1)",
                          coding).ok());
  ASSERT_TRUE(db_.execute("INSERT INTO tasks (id, name, agent_id, created_at, updated_at) VALUES ('t1', 'T', ?1, 1, 1)",
                          coding).ok());

  ASSERT_TRUE(agents::delete_agent(db_, coding).ok());

  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE id = ?1", coding), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = ?1", session), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_knowledge_bases WHERE agent_id = ?1", coding), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_memory_docs WHERE agent_id = ?1", coding), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id = ?1 AND default_agent_id IS NULL", "c1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1 AND agent_id IS NULL", "t1"), 1);

  auto again = agents::delete_agent(db_, coding);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not find the agent to delete.");
}

TEST_F(AgentCommands, TheLastAgentCannotBeDeletedWhateverTheId) {
  auto listed = agents::list_agents(db_);
  ASSERT_TRUE(listed.ok());
  for (size_t i = 1; i < listed->size(); ++i) ASSERT_TRUE(agents::delete_agent(db_, (*listed)[i].id).ok());
  for (const std::string& id : {listed->front().id, std::string("agent_unknown")}) {
    auto refused = agents::delete_agent(db_, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "At least one agent must remain.");
  }
  set_ui_language("zh-CN");
  EXPECT_EQ(agents::delete_agent(db_, listed->front().id).error(), "至少需要保留一个智能体");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE id = ?1", listed->front().id), 1);
}

}  // namespace
