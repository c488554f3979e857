/*
 * Shows that these five commands report a poisoned database lock with the same text. The arguments
 * are built first, then the lock is poisoned, then each command is called.
 */
#include <gtest/gtest.h>

#include "inline/inline_fixture.h"
#include "platform/lock.h"

namespace inline_test {
namespace {

class PoisonedLock : public InlineCommands {};

TEST_F(PoisonedLock, EveryInlineCommandAnswersThePoisonedLockText) {
  // The input is complete so that create_knowledge_source gets past argument checks and reaches
  // the lock.
  const json source_input = {{"name", "n"},          {"description", ""}, {"sourceType", "http"},
                             {"enabled", true},      {"retrievalMode", "auto"},
                             {"configJson", ""},     {"timeoutMs", 5000}, {"topK", 6}};
  // The ids match no rows and need none, because the lock error is expected before any lookup.
  const std::pair<const char*, json> calls[] = {
      {"list_tasks", json::object()},
      {"delete_message_attachment", {{"attachmentId", "attachment_x"}}},
      {"create_knowledge_source", {{"input", source_input}}},
      {"open_knowledge_document_source", {{"id", "doc_x"}}},
      {"set_knowledge_document_retrieval_enabled", {{"id", "doc_x"}, {"enabled", true}}},
  };
  db_.state().db.poison();
  for (const auto& [name, args] : calls) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), kPoisonedLock) << name;
  }
}

}  // namespace
}  // namespace inline_test
