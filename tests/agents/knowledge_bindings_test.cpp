// Knowledge-base bindings of an agent: cleaning, validation before writing,
// the all-or-nothing replacement and the answer's order.
#include "models/agent_knowledge_bases.h"

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "knowledge/agent_bindings.h"
#include "models/agent_commands.h"

namespace {

using Ids = std::vector<std::string>;

// Gives each test an agent of its own, whose id in agent_ is the target of the saves.
class KnowledgeBindings : public agents_test::AgentsDb {
 protected:
  // The base set-up has to come first, since the agent is created through db_. The assertion stops
  // a failed creation before its id is read.
  void SetUp() override {
    AgentsDb::SetUp();
    auto created = agents::create_agent(db_, agents::AgentInput{"Fresh", "", "", "", ""});
    ASSERT_TRUE(created.ok()) << created.error();
    agent_ = created->id;
  }

  // Reads the stored bindings through the knowledge module, so a check does not rest on what the
  // save itself answered. A failed read is recorded as a test failure and gives an empty list.
  Ids bound() {
    auto ids = knowledge::agent_knowledge_base_ids(db_, agent_);
    EXPECT_TRUE(ids.ok());
    return ids.value_or(Ids{});
  }

  std::string agent_;
};

TEST(CleanKnowledgeBaseIds, TrimsDropsBlanksSortsByBytesAndDeduplicates) {
  // Seven entries shrink to four: both spellings of kb_b become one, and the empty string and the
  // ideographic space U+3000 are dropped. Byte order puts "K" (0x4B) before "k" (0x6B), so Kb_z
  // leads.
  EXPECT_EQ(agents::clean_knowledge_base_ids({" kb_b", "kb_b", "", "\u3000", "kb_default", "kb_a\t", "Kb_z"}),
            (Ids{"Kb_z", "kb_a", "kb_b", "kb_default"}));
  EXPECT_EQ(agents::clean_knowledge_base_ids({}), Ids{});
}

TEST_F(KnowledgeBindings, SaveAnswersTheBoundBasesDefaultFirstThenNewest) {
  EXPECT_TRUE(bound().empty()) << "a new agent has no bindings";
  insert_knowledge_base("kb_old", 100);
  insert_knowledge_base("kb_new", 900);
  auto saved = agents::save_knowledge_base_ids(db_, agent_, {" kb_old", "kb_old", "", "kb_new", "kb_default"}, false);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, (Ids{"kb_default", "kb_new", "kb_old"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_knowledge_bases WHERE agent_id = ?1", agent_), 3);

  // The save replaces the whole set; blanks only unbind everything.
  saved = agents::save_knowledge_base_ids(db_, agent_, {"kb_old"}, false);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, Ids{"kb_old"});
  saved = agents::save_knowledge_base_ids(db_, agent_, {" ", ""}, false);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->empty());
}

TEST_F(KnowledgeBindings, AnUnknownBaseFailsAndLeavesThePreviousBindings) {
  insert_knowledge_base("kb_one", 1);
  ASSERT_TRUE(agents::save_knowledge_base_ids(db_, agent_, {"kb_one"}, false).ok());
  // One unknown id among valid ones refuses the whole list, so kb_default must not be bound
  // either.
  auto failed = agents::save_knowledge_base_ids(db_, agent_, {"kb_default", "kb_missing", "kb_one"}, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Please choose a valid knowledge base.");
  EXPECT_EQ(bound(), Ids{"kb_one"});
  // The last argument picks the language of the message: true gives the Chinese text.
  EXPECT_EQ(agents::save_knowledge_base_ids(db_, agent_, {"kb_missing"}, true).error(), "请选择有效的知识库");
}

TEST_F(KnowledgeBindings, AFailureInsideTheReplacementRollsItBack) {
  insert_knowledge_base("kb_one", 1);
  insert_knowledge_base("kb_two", 2);
  ASSERT_TRUE(agents::save_knowledge_base_ids(db_, agent_, {"kb_one"}, false).ok());
  // An insert that the database refuses half-way: the delete before it must
  // not stay applied.
  ASSERT_TRUE(db_.exec_batch("CREATE TEMP TRIGGER refuse_two BEFORE INSERT ON agent_knowledge_bases "
                             "WHEN NEW.knowledge_base_id = 'kb_two' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  // Both bases exist, so validation passes and the trigger stops the insert of kb_two.
  // RAISE(ABORT) undoes only that statement; kb_one survives only if the save rolls back its own
  // delete.
  auto failed = agents::save_knowledge_base_ids(db_, agent_, {"kb_default", "kb_two"}, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(bound(), Ids{"kb_one"});
}

TEST_F(KnowledgeBindings, AnUnknownAgentIsRefusedBeforeAnyBaseIsChecked) {
  // Agent and base are both unknown here, so the message shows which check ran first.
  auto failed = agents::save_knowledge_base_ids(db_, "agent_unknown", {"kb_missing"}, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not find the agent to configure.");
  // Reading is more lenient than saving: an unknown agent has an empty list, not an error.
  auto listed = knowledge::agent_knowledge_base_ids(db_, "agent_unknown");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
