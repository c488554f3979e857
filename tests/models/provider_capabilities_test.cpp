// The provider capabilities record: strict and tolerant readers, and the writer.
#include "models/provider_capabilities.h"

#include <gtest/gtest.h>

namespace {

using settings::capabilities::deserialize_capabilities;
using settings::capabilities::parse_capabilities_json;
using settings::capabilities::serialize_capabilities;

constexpr std::string_view kDefaultText =
    R"({"contextWindow":null,"tools":"unknown","vision":"unknown","audio":"unknown","video":"unknown",)"
    R"("reasoning":"unknown","jsonMode":"unknown","streaming":"unknown","source":"unknown","checkedAt":null})";

ModelProviderCapabilities probed() {
  ModelProviderCapabilities record;
  record.contextWindow = 128000;
  record.tools = "supported";
  record.vision = "unsupported";
  record.jsonMode = "supported";
  record.streaming = "supported";
  record.source = "probe";
  record.checkedAt = 1'700'000'000'000;
  return record;
}

TEST(ProviderCapabilities, TheDefaultRecordIsWrittenWithNullsAndUnknowns) {
  EXPECT_EQ(serialize_capabilities(ModelProviderCapabilities{}), kDefaultText);
}

TEST(ProviderCapabilities, AWrittenRecordReadsBackUnchanged) {
  for (const auto& record : {ModelProviderCapabilities{}, probed()}) {
    auto text = serialize_capabilities(record);
    EXPECT_EQ(parse_capabilities_json(text), record) << text;
    auto strict = deserialize_capabilities(text);
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_EQ(*strict, record);
  }
  EXPECT_EQ(serialize_capabilities(probed()),
            R"({"contextWindow":128000,"tools":"supported","vision":"unsupported","audio":"unknown",)"
            R"("video":"unknown","reasoning":"unknown","jsonMode":"supported","streaming":"supported",)"
            R"("source":"probe","checkedAt":1700000000000})");
}

TEST(ProviderCapabilities, TheStrictReaderTakesObjectsAndTenValueArrays) {
  const std::string texts = R"("tools":"supported","vision":"v","audio":"a","video":"x","reasoning":"r",)"
                            R"("jsonMode":"j","streaming":"s","source":"probe")";
  struct Case {
    std::string text;
    std::optional<int64_t> context_window;
    std::optional<int64_t> checked_at;
  };
  const Case good[] = {
      {"{" + texts + "}", std::nullopt, std::nullopt},
      {R"({"contextWindow":null,)" + texts + R"(,"checkedAt":null,"extra":{"a":[1]}})", std::nullopt, std::nullopt},
      {R"( {"contextWindow":-5,)" + texts + R"(,"checkedAt":9223372036854775807} )", -5, INT64_MAX},
      {R"([4096,"supported","v","a","x","r","j","s","probe",7])", 4096, 7},
  };
  for (const auto& c : good) {
    auto record = deserialize_capabilities(c.text);
    ASSERT_TRUE(record.ok()) << c.text << ": " << record.error();
    EXPECT_EQ(record->contextWindow, c.context_window) << c.text;
    EXPECT_EQ(record->checkedAt, c.checked_at) << c.text;
    EXPECT_EQ(record->tools, "supported");
    EXPECT_EQ(record->source, "probe");
  }
}

TEST(ProviderCapabilities, EveryDefectGivesTheDefaultRecordWithoutAPartialMerge) {
  const std::string texts = R"("tools":"supported","vision":"v","audio":"a","video":"x","reasoning":"r",)"
                            R"("jsonMode":"j","streaming":"s","source":"probe")";
  const std::string broken[] = {
      "",
      "  \n ",
      "{}",
      "null",
      "[]",
      R"("text")",
      R"({"tools":"supported","vision":"v","audio":"a","reasoning":"r","jsonMode":"j","streaming":"s","source":"p"})",
      "{" + texts + R"(,"video":"again"})",
      "{" + texts + R"(,"contextWindow":1.5})",
      "{" + texts + R"(,"contextWindow":1e3})",
      "{" + texts + R"(,"contextWindow":"4096"})",
      "{" + texts + R"(,"checkedAt":9223372036854775808})",
      R"({"tools":null,)" + texts.substr(texts.find("\"vision\"")) + "}",
      "{" + texts + "} trailing",
      R"([4096,"supported","v","a","x","r","j","s","probe"])",
      R"([4096,"supported","v","a","x","r","j","s","probe",7,8])",
  };
  for (const auto& text : broken) {
    EXPECT_EQ(parse_capabilities_json(text), ModelProviderCapabilities{}) << text;
  }
  for (const auto& text : broken) {
    if (text.find_first_not_of(" \n") == std::string::npos) continue;  // blank text is only the tolerant rule
    EXPECT_FALSE(deserialize_capabilities(text).ok()) << text;
  }
}

}  // namespace
