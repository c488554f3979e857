// Task input: the checks in their order as a table, the stored form of the
// configuration texts, the record readers' strictness, and the keys that
// configuration parsing and translation share.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "task_fixture.h"
#include "tasks/config_object.h"
#include "tasks/task_errors.h"
#include "tasks/task_input.h"

namespace tasks_test {
namespace {

using tasks::commands::normalize_config_json;
using tasks::commands::parse_task_input;
using tasks::commands::validate_task_input;

// Follows task input through its stages: the reader turns JSON into a typed record, the validator
// checks that record in a fixed order and answers the key of the first fault, and the
// configuration texts are brought to one stored form. Errors of the validator and the
// configuration parser stay keys such as `tasks.invalidJson`; `translate_error` is what turns a
// key into text. The validator takes a database connection, since it has to know which agents
// exist, so its tests use the fixture while the others are plain tests.
class Validation : public TaskDb {
 protected:
  // A reader error returns before the database is locked. After that the lock lasts until the
  // checks are done, because `conn` lives to the end of the function.
  Status validate(const json& object) {
    auto input = parse_task_input(object);
    if (!input.ok()) return input.take_error();
    auto conn = db.state().db.lock();
    return validate_task_input(*conn.value(), input.value());
  }
};

TEST_F(Validation, FirstFailedCheckIsReported) {
  struct Case {
    const char* what;
    json changes;
    const char* expected;  // empty: passes
  };
  // Rows with more than one fault pin the order: the second row breaks name, prompt, type and
  // trigger and must answer only the name. `Reminder` with an empty prompt fails on the prompt,
  // not on the type, because the exemption wants exactly `reminder` after trimming and the prompt
  // is checked first.
  const std::vector<Case> cases = {
      {"a valid input", json::object(), ""},
      {"ideographic-space name beats every other fault",
       {{"name", "\u3000 "}, {"prompt", ""}, {"taskType", "x"}, {"triggerType", "x"}}, "tasks.nameRequired"},
      {"empty prompt before an unsupported type", {{"prompt", " "}, {"taskType", "x"}}, "tasks.promptRequired"},
      {"a padded reminder may have no prompt", {{"prompt", ""}, {"taskType", " reminder "}}, ""},
      {"a capitalised Reminder may not", {{"prompt", ""}, {"taskType", "Reminder"}}, "tasks.promptRequired"},
      {"unsupported task type", {{"taskType", "weekly"}}, "tasks.unsupportedType"},
      {"capitalised trigger", {{"triggerType", "Daily"}}, "tasks.unsupportedTrigger"},
      {"padded trigger", {{"triggerType", " daily "}}, ""},
      {"retry config before an unknown agent",
       {{"retryConfigJson", "{"}, {"agentId", "agent_missing"}}, "tasks.invalidJson"},
      {"an array where an object belongs", {{"contextConfigJson", "[]"}}, "tasks.jsonObjectRequired"},
      {"null where an object belongs", {{"outputConfigJson", "null"}}, "tasks.jsonObjectRequired"},
      {"two objects in a row", {{"notificationConfigJson", "{}{}"}}, "tasks.invalidJson"},
      {"blank configurations are empty objects", {{"permissionConfigJson", "  "}, {"triggerConfigJson", ""}}, ""},
      {"unknown agent", {{"agentId", "agent_missing"}}, "tasks.invalidAgent"},
      {"a blank agent id means none", {{"agentId", "   "}}, ""},
      {"bad time of day is caught before storing", {{"triggerConfigJson", R"({"time":"25:99"})"}},
       "tasks.invalidTime"},
      {"bad time on a disabled task too", {{"enabled", false}, {"triggerConfigJson", R"({"time":"7pm"})"}},
       "tasks.invalidTime"},
  };
  for (const auto& c : cases) {
    json input = task_input();
    // Replaces only the keys named in the row; the rest stays valid, so a failure comes from the
    // row's own changes.
    input.update(c.changes);
    Status status = validate(input);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.error(), c.expected) << c.what;
    }
  }
}

TEST_F(Validation, KnownAgentPassesByItsTrimmedId) {
  json input = task_input();
  input["agentId"] = " " + agent + " ";
  Status status = validate(input);
  EXPECT_TRUE(status.ok()) << status.error();
}

TEST(TaskInputReader, RequiresEveryKeyButTheAgentWithItsJsonType) {
  json without_prompt = task_input();
  without_prompt.erase("prompt");
  EXPECT_EQ(parse_task_input(without_prompt).error(), "missing field `prompt`");

  // An absent agent is read as no value, whereas the missing prompt above is an error.
  json without_agent = task_input();
  without_agent.erase("agentId");
  ASSERT_TRUE(parse_task_input(without_agent).ok());
  EXPECT_FALSE(parse_task_input(without_agent)->agent_id.has_value());

  json null_name = task_input();
  null_name["name"] = nullptr;
  EXPECT_FALSE(parse_task_input(null_name).ok());

  json enabled_as_number = task_input();
  enabled_as_number["enabled"] = 1;
  EXPECT_FALSE(parse_task_input(enabled_as_number).ok());
}

TEST(ConfigJson, StoredFormIsCompactWithSortedKeysAtEveryDepth) {
  struct Case {
    const char* input;
    const char* stored;  // nullptr: the key below
    const char* key;
  };
  // In the third row the keys of the inner object are sorted too, while the array keeps its order
  // and 1.50 becomes 1.5. Of a repeated key the last value stays, and the Chinese text is not
  // turned into escapes.
  const std::vector<Case> cases = {
      {"", "{}", nullptr},
      {" \n\t ", "{}", nullptr},
      {R"( { "b" : 1 , "a" : { "z" : [ 1.50 , "x" ] , "c" : null } } )", R"({"a":{"c":null,"z":[1.5,"x"]},"b":1})",
       nullptr},
      {R"({"a":1,"a":2})", R"({"a":2})", nullptr},
      {R"({"text":"中文"})", R"({"text":"中文"})", nullptr},
      {"[]", nullptr, "tasks.jsonObjectRequired"},
      {"\"x\"", nullptr, "tasks.jsonObjectRequired"},
      {"{\"a\":1", nullptr, "tasks.invalidJson"},
      {"{} {}", nullptr, "tasks.invalidJson"},
  };
  for (const auto& c : cases) {
    auto stored = normalize_config_json(c.input);
    if (c.stored != nullptr) {
      ASSERT_TRUE(stored.ok()) << c.input << ": " << stored.error();
      EXPECT_EQ(stored.value(), c.stored) << c.input;
    } else {
      ASSERT_FALSE(stored.ok()) << c.input;
      EXPECT_EQ(stored.error(), c.key) << c.input;
    }
  }
}

TEST(ConfigJson, NestingOf128LevelsIsRefused) {
  // The outer object is one level, so `levels - 1` arrays go inside: 127 means the object and 126
  // arrays and passes, 128 means 127 arrays and is refused. `levels` must be at least 1.
  auto nested = [](int levels) {
    std::string inner = std::string(static_cast<size_t>(levels - 1), '[') + std::string(static_cast<size_t>(levels - 1), ']');
    return "{\"a\":" + inner + "}";
  };
  EXPECT_TRUE(normalize_config_json(nested(127)).ok());
  auto too_deep = normalize_config_json(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "tasks.invalidJson");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(normalize_config_json("{\"a\":\"" + std::string(500, '[') + "\\\"\"}").ok());
}

TEST(ConfigObject, ParsesObjectsOnlyAndKeysTranslate) {
  EXPECT_EQ(tasks::parse_config_object("  ")->size(), 0u);
  EXPECT_EQ(tasks::parse_config_object("3").error(), "tasks.jsonObjectRequired");
  EXPECT_EQ(tasks::parse_config_object("{\"a\":").error(), "tasks.invalidJson");

  EXPECT_EQ(tasks::translate_error(false, "tasks.notFound"), "Task not found.");
  EXPECT_EQ(tasks::translate_error(true, "tasks.running"), "任务正在运行中");
  // An unknown key that starts with `tasks.` becomes an empty text, while text without that
  // prefix, such as a database message or the bare word `tasks`, comes back unchanged.
  EXPECT_EQ(tasks::translate_error(false, "tasks."), "");
  EXPECT_EQ(tasks::translate_error(false, "tasks.noSuchKey"), "");
  EXPECT_EQ(tasks::translate_error(false, "tasks"), "tasks");
  EXPECT_EQ(tasks::translate_error(false, "database is locked"), "database is locked");
}

}  // namespace
}  // namespace tasks_test
