#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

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

TEST(Json, DuplicateKeysRejectedOnlyWhenAsked) {
  EXPECT_TRUE(jsonx::parse(R"({"a":1,"a":2})").ok());
  auto strict = jsonx::parse_unique_keys(R"({"a":1,"b":{"a":2},"a":3})");
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().find("duplicate field `a`"), std::string::npos);
  EXPECT_TRUE(jsonx::parse_unique_keys(R"({"a":1,"b":{"a":2}})").ok());
}

TEST(Json, ParseErrorsNameThePositionAndDumpNeverThrows) {
  auto bad = jsonx::parse("{\"a\": }");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("line 1"), std::string::npos);
  json value = {{"t", std::string("bad \xFF byte")}};
  EXPECT_EQ(jsonx::dump(value), "{\"t\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
