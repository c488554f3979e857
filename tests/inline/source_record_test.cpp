/*
 * Covers how a knowledge source record is read and how it is made fit to show. strip_api_key works
 * on a record in memory, so it is tested without a database; load_source needs rows and a locked
 * connection.
 */
#include <gtest/gtest.h>

#include "inline/inline_fixture.h"
#include "knowledge/source_record.h"

namespace inline_test {
namespace {

TEST(StripApiKey, RemovesOnlyTheTopLevelKeyAndShowsOtherShapesAsAnEmptyObject) {
  // The second case shows that the text is parsed and written anew: spaces go and the keys come
  // back sorted, a before b, while the nested apiKey stays. Text that is not a JSON object becomes
  // {}.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"u","apiKey":"secret"})", R"({"url":"u"})"},
      {R"({ "b" : 1, "a" : {"apiKey":"inner"} })", R"({"a":{"apiKey":"inner"},"b":1})"},
      {"[]", "{}"},
      {"not json", "{}"},
      {"", "{}"},
  };
  for (const auto& [stored, shown] : cases) {
    knowledge::KnowledgeSource source;
    source.name = "kept";
    source.config_json = stored;
    auto stripped = knowledge::strip_api_key(source);
    EXPECT_EQ(stripped.config_json, shown) << stored;
    EXPECT_EQ(stripped.name, "kept");
  }
}

class LoadSource : public InlineCommands {};

TEST_F(LoadSource, OnlyAStoredOneReadsAsEnabledAndAMissingRowIsAnError) {
  db_.exec("INSERT INTO knowledge_sources (id, name, enabled, created_at, updated_at) VALUES "
           "('s0', 'a', 0, 1, 1), ('s1', 'b', 1, 1, 1), ('s2', 'c', 2, 1, 1), ('sm', 'd', -1, 1, 1)");
  // The guard must outlive every load below, since load_source gets the bare connection and takes
  // no lock itself.
  auto db = db_.state().db.lock();
  // Unlike the task list, where 2 reads as enabled, only 1 does here; 2 and -1 read as off.
  const std::pair<const char*, bool> cases[] = {{"s0", false}, {"s1", true}, {"s2", false}, {"sm", false}};
  for (const auto& [id, enabled] : cases) {
    auto source = knowledge::load_source(*db.value(), id);
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->enabled, enabled) << id;
    // The insert names none of these three columns, so the values checked are the defaults.
    EXPECT_EQ(source->config_json, "{}");
    EXPECT_EQ(source->timeout_ms, 5000);
    EXPECT_EQ(source->top_k, 6);
  }
  // Differs from the stored s1 only in case, so ids are matched case-sensitively.
  auto missing = knowledge::load_source(*db.value(), "S1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

}  // namespace
}  // namespace inline_test
