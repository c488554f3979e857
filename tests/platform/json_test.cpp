/*
 * Pins down the JSON layer: parsing, duplicate keys, typed field readers, nesting limits and
 * printing. Much of it is table driven, with each row giving an input and the exact value or error
 * text expected, so changing the wording of an error breaks rows here. Where the library can serve
 * as reference, its own parse and dump supply the expected result instead of a literal. Very deep
 * and very wide inputs are generated in loops, because they exercise paths that small literals do
 * not reach.
 */
#include "platform/json.h"
#include "platform/json_nesting.h"
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// A read as one comparable text: "= <value as JSON>" or the error.
template <class T>
std::string outcome(const Result<T>& read) {
  // An error comes back bare while a success starts with "= ", so a table row cannot mistake one
  // for the other.
  if (!read.ok()) return read.error();
  // An optional needs its own branch because an empty one has no value to print. It becomes "=
  // none", which stays distinct from the "= null" of a field that is present and null.
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return read.value() ? "= " + json(*read.value()).dump() : "= none";
  } else if constexpr (std::is_same_v<T, const json*>) {
    // This reader hands out a pointer, so it is followed to print the value it points at.
    return "= " + read.value()->dump();
  } else {
    return "= " + json(read.value()).dump();
  }
}

// The readers convert nothing: a quoted 5, a fraction and a boolean give no integer at all. The
// sign and range decide the rest: -3 fits only the signed reader, and 18446744073709551615, the
// largest unsigned 64-bit value, only the unsigned one.
TEST(Json, StrictIntegerReaders) {
  struct Case {
    const char* text;
    std::optional<int64_t> as_int;
    std::optional<uint64_t> as_uint;
  };
  const Case cases[] = {
      {"5", 5, 5},
      {"-3", -3, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = jsonx::parse(c.text).value();
    EXPECT_EQ(jsonx::as_int64(value), c.as_int) << c.text;
    EXPECT_EQ(jsonx::as_uint64(value), c.as_uint) << c.text;
  }
}

// Only absence becomes null: values that merely look empty stay values.
TEST(Json, OrNullKeepsEmptyAndZeroValues) {
  EXPECT_EQ(jsonx::or_null(std::optional<std::string>{}).dump(), "null");
  EXPECT_EQ(jsonx::or_null(std::optional<std::string>("")).dump(), R"("")");
  EXPECT_EQ(jsonx::or_null(std::optional<int64_t>(0)).dump(), "0");
  EXPECT_EQ(jsonx::or_null(std::optional<bool>(false)).dump(), "false");
  EXPECT_EQ(jsonx::or_null(std::optional<double>(-1.5)).dump(), "-1.5");
}

TEST(Json, DuplicateKeysRejectedOnlyWhenAsked) {
  EXPECT_TRUE(jsonx::parse(R"({"a":1,"a":2})").ok());
  // A key counts as repeated only within its own object. The `a` inside `b` is no clash with the
  // outer one; the third outer member is, and the last check shows the inner one alone passing.
  auto strict = jsonx::parse_unique_keys(R"({"a":1,"b":{"a":2},"a":3})");
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().find("duplicate field `a`"), std::string::npos);
  EXPECT_TRUE(jsonx::parse_unique_keys(R"({"a":1,"b":{"a":2}})").ok());
}

// The linear reader must build exactly the value the library's own reader
// builds: same order, the first place and last value of a repeated key, the
// same numbers, and the same error text. Objects past the size where it
// switches to an index are in the table, with repeats on both sides of it.
TEST(Json, TheLinearReaderBuildsWhatTheLibraryBuilds) {
  // Each generated member ends in a comma, so the tail must hold at least one member or the text
  // would be malformed. For example, 2 keys with the tail "t":1 give {"k0":0,"k1":1,"t":1}.
  auto object_text = [](int keys, const std::string& tail) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + tail + "}";
  };
  // In the generated objects the repeat comes as member 16, 17 and 3001 in turn. They repeat
  // early, late and middle keys, and replace numbers with a string, an object, an array or null.
  const std::vector<std::string> documents = {
      "5", "\"text\"", "null", "[]", "{}", " [1, -2, 3.5, 1e300, -0.0, 18446744073709551615, true, null] ",
      R"({"b":1,"a":{"y":[1,{"z":2}],"x":null},"c":"\u00e9"})",
      R"({"a":1,"b":2,"a":{"n":3},"a":4})",
      R"({"a":{"k":1,"k":2},"a":[{"k":3,"k":4}]})",
      object_text(15, R"("k3":"again","tail":1)"),
      object_text(16, R"("k0":"again","k15":{"inner":true},"new":0)"),
      object_text(3000, R"("k2999":"last","k0":[1,2],"k1500":null)"),
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 60));
    auto read = jsonx::read_document(text);
    ASSERT_TRUE(read.ok()) << read.error();
    const json expected = json::parse(text);
    EXPECT_EQ(read->value, expected);
    // Equality treats 1 and 1.0, or 0.0 and -0.0, as the same, so the printed text is compared
    // too.
    EXPECT_EQ(read->value.dump(), expected.dump()) << "member order";
  }
  // These fail at different points: no input, an unclosed object, a trailing comma, a missing
  // separator, a cut literal, and a complete value followed by more text.
  for (const char* broken : {"", "{", R"({"a":1,})", "[1 2]", R"({"a" 1})", "nul", "1 2"}) {
    std::string library_error;
    try {
      // Parsed only for its exception. Had the library accepted the text, the expected error would
      // stay empty and the comparison below would fail.
      [[maybe_unused]] json parsed = json::parse(std::string(broken));
    } catch (const nlohmann::json::exception& e) {
      library_error = jsonx::library_error_text(e);
    }
    auto read = jsonx::parse(broken);
    ASSERT_FALSE(read.ok()) << broken;
    EXPECT_EQ(read.error(), library_error) << broken;
  }
}

TEST(Json, RepeatedKeysAreReportedWithTheirDepth) {
  auto read = jsonx::read_document(R"({"a":1,"b":{"x":1,"x":2},"a":2,"c":[{"y":0,"y":1}],"a":3})");
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> seen;
  for (const auto& repeated : read->repeated) seen.push_back(std::to_string(repeated.depth) + ":" + repeated.key);
  // Repeats are listed in the order they are met, and one key can appear twice: the second and
  // third outer `a` each give "1:a". Depth counts arrays as well as objects, so `y` sits at 3:
  // outer object, array, inner object.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:x", "1:a", "3:y", "1:a"}));

  // One object of many keys with a repeat at the very end: found through the
  // index, and the whole object read once.
  std::string big = "{";
  for (int i = 0; i < 50000; ++i) big += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"key7\":\"again\"}";
  auto many = jsonx::read_document(big);
  ASSERT_TRUE(many.ok()) << many.error();
  // The repeated key7 replaces the value of the existing member and adds none, so the size stays
  // 50000 and key49999 remains last.
  ASSERT_EQ(many->value.size(), 50000u);
  EXPECT_EQ(many->value["key7"], "again");
  const auto& members = many->value.get_ref<const json::object_t&>();
  EXPECT_EQ(members.front().first, "key0");
  EXPECT_EQ(members.back().first, "key49999");
  ASSERT_EQ(many->repeated.size(), 1u);
  EXPECT_EQ(many->repeated[0].key, "key7");
  auto strict = jsonx::parse_unique_keys(big);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "duplicate field `key7`");
}

TEST(Json, ParseErrorsNameThePositionAndDumpNeverThrows) {
  auto bad = jsonx::parse("{\"a\": }");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("line 1"), std::string::npos);
  json value = {{"t", std::string("bad \xFF byte")}};
  // The byte FF can never occur in UTF-8. It is written as EF BF BD, the encoding of the
  // replacement character U+FFFD, and the text around it is kept.
  EXPECT_EQ(jsonx::dump(value), "{\"t\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Json, RecordReadersNameTheFieldAndTheFault) {
  const json record = jsonx::parse(R"({"text":"t","quoted":"5","flag":true,"one":1,"count":7,"negative":-3,
      "fraction":1.5,"whole":2.0,"huge":9223372036854775808,"ratio":0.5,"none":null,"nested":{},"list":[1]})")
                          .value();
  using Reader = std::string (*)(const json&, std::string_view);
  // The readers return different result types. Passing each through outcome() in a lambda without
  // captures gives them all one function pointer type, so they fit in a single table.
  const Reader field = [](const json& o, std::string_view k) { return outcome(jsonx::require_field(o, k)); };
  const Reader text = [](const json& o, std::string_view k) { return outcome(jsonx::require_string(o, k)); };
  const Reader flag = [](const json& o, std::string_view k) { return outcome(jsonx::require_bool(o, k)); };
  const Reader int64 = [](const json& o, std::string_view k) { return outcome(jsonx::require_int64(o, k)); };
  const Reader number = [](const json& o, std::string_view k) { return outcome(jsonx::require_number(o, k)); };
  const Reader opt_text = [](const json& o, std::string_view k) { return outcome(jsonx::optional_string(o, k)); };
  struct Case {
    Reader read;
    const char* key;
    const char* outcome;
  };
  // Absent and null are separate cases: require_field accepts null, the typed readers reject it
  // with their own message, and optional_string turns both into none. The int64 reader refuses 2.0
  // although it is whole, while the number reader takes the integer 7 and yields 7.0. The `huge`
  // field is 2^63, one above the signed maximum, so its kind is right and the error says "invalid
  // value", not "invalid type".
  const Case cases[] = {
      {field, "none", "= null"},
      {field, "absent", "missing field `absent`"},

      {text, "text", "= \"t\""},
      {text, "absent", "missing field `absent`"},
      {text, "none", "invalid type for `none`: null, expected a string"},
      {text, "count", "invalid type for `count`: integer `7`, expected a string"},
      {text, "nested", "invalid type for `nested`: an object, expected a string"},

      {flag, "flag", "= true"},
      {flag, "absent", "missing field `absent`"},
      {flag, "none", "invalid type for `none`: null, expected a boolean"},
      {flag, "one", "invalid type for `one`: integer `1`, expected a boolean"},

      {int64, "count", "= 7"},
      {int64, "negative", "= -3"},
      {int64, "absent", "missing field `absent`"},
      {int64, "none", "invalid type for `none`: null, expected a signed 64-bit integer"},
      {int64, "fraction", "invalid type for `fraction`: floating point `1.5`, expected a signed 64-bit integer"},
      {int64, "whole", "invalid type for `whole`: floating point `2.0`, expected a signed 64-bit integer"},
      {int64, "quoted", "invalid type for `quoted`: string \"5\", expected a signed 64-bit integer"},
      {int64, "huge", "invalid value for `huge`: integer `9223372036854775808`, expected a signed 64-bit integer"},

      {number, "ratio", "= 0.5"},
      {number, "count", "= 7.0"},
      {number, "absent", "missing field `absent`"},
      {number, "none", "invalid type for `none`: null, expected a number"},
      {number, "quoted", "invalid type for `quoted`: string \"5\", expected a number"},
      {number, "flag", "invalid type for `flag`: boolean `true`, expected a number"},

      {opt_text, "text", "= \"t\""},
      {opt_text, "absent", "= none"},
      {opt_text, "none", "= none"},
      {opt_text, "list", "invalid type for `list`: an array, expected a string or null"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].read(record, cases[i].key), cases[i].outcome) << "case " << i;
  }
}

TEST(Json, RequireObjectNamesTheRecordAndWhatCameInstead) {
  EXPECT_TRUE(jsonx::require_object(json::object(), "Thing").ok());
  // Without a field to name, the message names the expected struct. A refused string is quoted in
  // its JSON form, so the quote in a"b shows up escaped.
  const std::pair<json, const char*> refused[] = {
      {json::array(), "invalid type: an array, expected struct Thing"},
      {json("a\"b"), "invalid type: string \"a\\\"b\", expected struct Thing"},
      {json(nullptr), "invalid type: null, expected struct Thing"},
  };
  for (const auto& [value, error] : refused) {
    auto checked = jsonx::require_object(value, "Thing");
    ASSERT_FALSE(checked.ok()) << value.dump();
    EXPECT_EQ(checked.error(), error);
  }
}

}  // namespace

namespace {

// Writes all openers, then all closers, so a depth of 2 gives [[]] and the innermost container is
// empty.
std::string nested_text(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(Json, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt) {
  // Nesting through object members has to count as much as nesting through arrays.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < 20000; ++i) text += "}";
    return text;
  }();
  struct Case {
    std::string text;
    bool accepted;
  };
  // The first two rows sit on either side of the limit: 512 levels pass and 513 are refused.
  const Case cases[] = {
      {nested_text(jsonx::kMaxNestingDepth), true},
      {nested_text(jsonx::kMaxNestingDepth + 1), false},
      {nested_text(100000), false},
      {objects, false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
  };
  for (const Case& c : cases) {
    // Both entry points must enforce the limit with the same message, so each case runs through
    // both.
    for (auto* reader : {&jsonx::parse, &jsonx::parse_unique_keys}) {
      auto parsed = reader(c.text);
      EXPECT_EQ(parsed.ok(), c.accepted) << c.text.substr(0, 40);
      // The error is read only when there is one; a wrongly accepted text has already failed the
      // check above.
      if (!c.accepted && !parsed.ok()) {
        EXPECT_EQ(parsed.error(), "JSON nesting is deeper than 512 levels");
      }
    }
  }
  // An empty innermost array counts as a level, so the measure agrees with the limit the parser
  // applies.
  EXPECT_EQ(jsonx::nesting_depth(jsonx::parse(nested_text(jsonx::kMaxNestingDepth)).value()),
            jsonx::kMaxNestingDepth);
}

TEST(Json, DumpAndSortedHandleAnyDepthAndMatchTheLibrary) {
  // Values built in code are not held to the parse limit; writing and
  // sorting them must not recurse once per level.
  constexpr int kDepth = 30000;  // far past what the recursive library survives
  json deep = 1;
  // Builds from the inside out, with each turn putting the previous value into a new object. The
  // moves matter: copying a tree this deep would recurse through every level.
  for (int i = 0; i < kDepth; ++i) {
    json wrapper = json::object();
    wrapper["k"] = std::move(deep);
    deep = std::move(wrapper);
  }
  std::string text = jsonx::dump(deep);
  // Each level adds five characters before its content, {"k": and one closing brace after it. The
  // innermost 1 adds the last, giving 30000 * 6 + 1 = 180001.
  EXPECT_EQ(text.size(), static_cast<size_t>(kDepth) * 6 + 1);
  EXPECT_EQ(text.substr(0, 12), "{\"k\":{\"k\":{\"");
  // With one key per object there is nothing to reorder, so sorting must leave the text unchanged.
  EXPECT_EQ(jsonx::dump(jsonx::sorted(deep)), text);
  EXPECT_EQ(jsonx::nesting_depth(deep), static_cast<size_t>(kDepth));

  const json mixed = jsonx::parse(R"({"z":[1,-2,3.5,1e300,18446744073709551615,[],{}],"a":{"y":null,"b":[true,false]},
      "q":"quote \" and \\ and \u0001 and ü","e":""})")
                         .value();
  // This value is shallow enough for the library's own dump, which therefore serves as the
  // reference for numbers, escapes and empty containers.
  EXPECT_EQ(jsonx::dump(mixed), mixed.dump());
  const sorted_json sorted = jsonx::sorted(mixed);
  EXPECT_EQ(jsonx::dump(sorted), sorted.dump());
  // The source begins with `z`, so a leading `a` shows that the keys were really reordered.
  EXPECT_EQ(jsonx::dump(sorted).substr(0, 6), "{\"a\":{");
  EXPECT_EQ(jsonx::dump(json::array()), "[]");
  EXPECT_EQ(jsonx::dump(json("x")), "\"x\"");
}
