/*
 * Checks how app::decode_args turns a JSON payload into typed arguments by following a command's
 * parameter list. The tests start from a payload that satisfies every parameter of kEveryKind and
 * change parts of it, so a refusal can be traced to the change. The command table passed along
 * supplies the readers for input records: where a test registers one for TaskInput, that reader
 * decides which shapes pass, and otherwise the input must be an object. Failures are matched by
 * fragments of their message, successes through the typed accessors.
 */
#include <gtest/gtest.h>

#include "app/command.h"

namespace {

// A row with one parameter of every kind; the base payload satisfies it.
const app::CommandSpec kEveryKind{
    "every_kind",
    app::Mode::Sync,
    false,
    {{"sessionId", app::ArgKind::Text},
     {"title", app::ArgKind::OptText},
     {"enabled", app::ArgKind::Bool},
     {"includeDiskBytes", app::ArgKind::OptBool},
     {"beforeCreatedAt", app::ArgKind::Int},
     {"limit", app::ArgKind::OptUInt64},
     {"sampleRate", app::ArgKind::OptUInt32},
     {"attachmentIds", app::ArgKind::TextList},
     {"input", app::ArgKind::Input, "TaskInput"}},
    0};

// Returns a new object on each call, so a test may change its copy freely. The braces matter:
// {"a", "b"} becomes an array, while the doubled braces around "name" make an object with one
// member.
json base_payload() {
  return json{{"sessionId", "s1"},      {"title", "t"},          {"enabled", true},
              {"includeDiskBytes", true}, {"beforeCreatedAt", -5}, {"limit", 10},
              {"sampleRate", 16000},     {"attachmentIds", {"a", "b"}}, {"input", {{"name", "n"}}}};
}

// One change to the base payload and its expected outcome. An absent value and a JSON null are
// different cases: nullopt removes the key, json(nullptr) keeps it with null.
struct Case {
  const char* what;
  const char* key;
  std::optional<json> value;  // nullopt: remove the key
  const char* error_part;     // nullptr: decoding succeeds
};

TEST(Args, KindsAcceptExactlyTheirJson) {
  // Required kinds refuse both a missing key and null, optional ones accept both. Numbers are
  // judged by their JSON type before their value, so 2.0 is refused as an integer although it is
  // whole. The limits are tested at the edge: 4294967295 fits 32 bits and 4294967296 does not, and
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  const Case cases[] = {
      {"text missing", "sessionId", std::nullopt, "missing required key sessionId"},
      {"text null", "sessionId", json(nullptr), "invalid type: null, expected a string"},
      {"text as number", "sessionId", json(42), "integer `42`, expected a string"},
      {"text as boolean", "sessionId", json(true), "invalid type: boolean `true`"},
      {"optional text absent", "title", std::nullopt, nullptr},
      {"optional text null", "title", json(nullptr), nullptr},
      {"optional text as number", "title", json(1), "expected a string"},
      {"boolean missing", "enabled", std::nullopt, "missing required key enabled"},
      {"boolean null", "enabled", json(nullptr), "invalid type: null"},
      {"boolean as string", "enabled", json("true"), "expected a boolean"},
      {"boolean as 1", "enabled", json(1), "expected a boolean"},
      {"integer missing", "beforeCreatedAt", std::nullopt, "missing required key beforeCreatedAt"},
      {"integer fraction", "beforeCreatedAt", json(1.5), "floating point `1.5`"},
      {"integer written 2.0", "beforeCreatedAt", json(2.0), "floating point"},
      {"integer past int64", "beforeCreatedAt", json(uint64_t{9223372036854775808ULL}), "expected a signed 64-bit"},
      {"integer as string", "beforeCreatedAt", json("5"), "expected a signed 64-bit"},
      {"unsigned negative", "limit", json(-1), "integer `-1`, expected an unsigned 64-bit"},
      {"unsigned fraction", "limit", json(1.5), "floating point `1.5`"},
      {"unsigned max", "limit", json(uint64_t{18446744073709551615ULL}), nullptr},
      {"unsigned null", "limit", json(nullptr), nullptr},
      {"u32 negative", "sampleRate", json(-1), "expected an unsigned 32-bit"},
      {"u32 past range", "sampleRate", json(uint64_t{4294967296ULL}), "expected an unsigned 32-bit"},
      {"u32 max", "sampleRate", json(uint64_t{4294967295ULL}), nullptr},
      {"list missing", "attachmentIds", std::nullopt, "missing required key attachmentIds"},
      {"list null", "attachmentIds", json(nullptr), "invalid type: null"},
      {"list with a number", "attachmentIds", json::array({"a", 1}), "invalid type in the array: integer `1`"},
      {"list as string", "attachmentIds", json("a"), "expected an array of strings"},
      {"empty list", "attachmentIds", json::array(), nullptr},
      {"input missing", "input", std::nullopt, "missing required key input"},
      // The record's reader decides which shapes it takes: this one reads
      // an array form too, and words its own refusal of anything else.
      {"input null", "input", json(nullptr), "not a TaskInput: null"},
      {"input as string", "input", json("x"), "not a TaskInput: string"},
      {"input as array", "input", json::array({"n"}), nullptr},
      {"input rejected by its reader", "input", json::object(), "name is required"},
  };
  app::CommandTable table;
  // An empty Status means the record is accepted. The array check comes first, since the object
  // check after it would refuse an array.
  table.set_input_reader("TaskInput", [](const json& input) -> Status {
    if (input.is_array()) return {};
    if (!input.is_object()) return fail("not a TaskInput: " + jsonx::describe(input));
    if (!input.contains("name")) return fail("name is required");
    return {};
  });
  for (const auto& c : cases) {
    json payload = base_payload();
    // This tests whether the optional holds something, not what the JSON says, so a held null is
    // written to the payload.
    if (c.value) payload[c.key] = *c.value;
    else payload.erase(c.key);
    auto args = app::decode_args(kEveryKind, payload, table);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(args.ok()) << c.what << ": " << args.error();
      continue;
    }
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(args.ok()) << c.what;
    EXPECT_NE(args.error().find(c.error_part), std::string::npos) << c.what << ": " << args.error();
    // Besides the reason, each refusal has to name the offending key and the command in backticks.
    EXPECT_NE(args.error().find("`" + std::string(c.key) + "`"), std::string::npos) << c.what;
    EXPECT_NE(args.error().find("`every_kind`"), std::string::npos) << c.what;
  }
}

TEST(Args, DecodedValuesAndKeyMatching) {
  app::CommandTable table;
  json payload = base_payload();
  // The base payload has true here, so the false that flag() gives below comes from the null.
  payload["includeDiskBytes"] = nullptr;
  payload.erase("title");
  payload["extraKey"] = {{"ignored", true}};
  // The number would be refused as a text if this key were taken for sessionId, so a successful
  // decode shows that it was not.
  payload["session_id"] = 3;  // another key entirely, ignored
  auto args = app::decode_args(kEveryKind, payload, table);
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->text("sessionId"), "s1");
  EXPECT_FALSE(args->opt_text("title").has_value());
  EXPECT_TRUE(args->flag("enabled"));
  EXPECT_FALSE(args->flag("includeDiskBytes"));
  EXPECT_EQ(args->integer("beforeCreatedAt"), -5);
  EXPECT_EQ(args->opt_uint("limit"), 10u);
  EXPECT_EQ(args->texts("attachmentIds"), (std::vector<std::string>{"a", "b"}));
  // With no reader registered in this test, the object comes back as it was sent.
  EXPECT_EQ(args->input("input"), (json{{"name", "n"}}));

  // A snake_case key does not stand in for its camelCase parameter, and keys
  // are case-sensitive.
  json snake = base_payload();
  // Both lookalike keys hold a valid text, so only their spelling can cause the refusal.
  snake.erase("sessionId");
  snake["session_id"] = "s1";
  snake["SessionId"] = "s1";
  auto missing = app::decode_args(kEveryKind, snake, table);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing required key sessionId"), std::string::npos);
}

TEST(Args, AnInputWithoutAReaderMustBeAnObject) {
  // No reader is registered here, so the array that passed with one above is refused.
  app::CommandTable table;
  for (const json& value : {json::array({"n"}), json(nullptr), json("n")}) {
    json payload = base_payload();
    payload["input"] = value;
    auto args = app::decode_args(kEveryKind, payload, table);
    ASSERT_FALSE(args.ok()) << value.dump();
    EXPECT_NE(args.error().find("expected an object"), std::string::npos) << args.error();
  }
}

TEST(Args, PayloadThatIsNotAnObject) {
  app::CommandTable table;
  // A string, an array and null each fail at the first parameter, with no key to look up.
  for (const json& payload : {json("raw bytes"), json::array({1, 2}), json(nullptr)}) {
    auto args = app::decode_args(kEveryKind, payload, table);
    ASSERT_FALSE(args.ok());
    // Named after the first keyed parameter, as a page would see it.
    EXPECT_NE(args.error().find("`sessionId`"), std::string::npos) << args.error();
  }
  // A command without keys reads nothing, whatever arrives.
  const app::CommandSpec no_keys{"list_tasks", app::Mode::Sync, true, {}, 10};
  EXPECT_TRUE(app::decode_args(no_keys, json("raw"), table).ok());
}

}  // namespace
