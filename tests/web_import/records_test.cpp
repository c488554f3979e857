// Reading the crawl records from command arguments and writing the results.
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "web_import/crawl_records.h"

namespace {

using namespace web_import;

json config_object() {
  return json::parse(R"({"startUrl":"https://e.com","mode":"site","maxPages":5,"maxDepth":2,)"
                     R"("respectRobotsTxt":true,"delayMs":0})");
}

json page_object() {
  return json::parse(R"({"url":"https://e.com/a","title":"A","markdown":"# A","statusCode":200,"wordCount":2,)"
                     R"("chunkCount":1,"selected":true,"extractor":"text/raw","confidence":0.42,"diagnostics":["d"]})");
}

TEST(ReadConfig, ReadsEveryField) {
  auto config = read_config(config_object());
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->start_url, "https://e.com");
  EXPECT_EQ(config->mode, "site");
  EXPECT_EQ(config->max_pages, 5u);
  EXPECT_EQ(config->max_depth, 2u);
  EXPECT_TRUE(config->respect_robots_txt);
  EXPECT_EQ(config->delay_ms, 0u);
}

TEST(ReadConfig, Refusals) {
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](json& j) { j.erase("delayMs"); }, "missing field `delayMs`"},
      {[](json& j) {
         j.erase("delayMs");
         j.erase("mode");
       }, "missing field `mode`"},
      {[](json& j) { j["maxPages"] = -1; }, "invalid value for `maxPages`: integer `-1`, expected u32"},
      {[](json& j) { j["maxPages"] = 4294967296; }, "invalid value for `maxPages`: integer `4294967296`, expected u32"},
      {[](json& j) { j["maxPages"] = 2.5; }, "invalid type for `maxPages`: floating point `2.5`, expected u32"},
      {[](json& j) { j["startUrl"] = nullptr; }, "invalid type for `startUrl`: null, expected a string"},
      {[](json& j) { j["respectRobotsTxt"] = 1; }, "invalid type for `respectRobotsTxt`: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    json value = config_object();
    c.change(value);
    auto read = read_config(value);
    ASSERT_FALSE(read.ok()) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_EQ(read_config(json::array({"u", "site"})).error(),
            "invalid length 2, expected struct WebCrawlConfig with 6 elements");
  auto positional = read_config(json::array({"u", "page", 1, 1, false, 10}));
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->delay_ms, 10u);
}

TEST(ReadPage, RangesExtraKeysAndConfidence) {
  json page = page_object();
  page["extra"] = "dropped";
  page["confidence"] = 1;
  auto read = read_page(page);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->confidence, 1.0f);

  json too_big = page_object();
  too_big["statusCode"] = 70000;
  EXPECT_EQ(read_page(too_big).error(), "invalid value for `statusCode`: integer `70000`, expected u16");
  json bad_notes = page_object();
  bad_notes["diagnostics"] = json::array({"ok", 3});
  EXPECT_FALSE(read_page(bad_notes).ok());

  json input = {{"knowledgeBaseId", ""}, {"startUrl", "u"}, {"pages", json::array({page_object(), too_big})}};
  EXPECT_EQ(read_import_input(input).error(), "invalid value for `statusCode`: integer `70000`, expected u16");
}

TEST(WritePage, FieldOrderAndShortestFloat) {
  auto page = read_page(page_object());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(jsonx::dump(page_to_json(*page)),
            R"({"url":"https://e.com/a","title":"A","markdown":"# A","statusCode":200,"wordCount":2,)"
            R"("chunkCount":1,"selected":true,"extractor":"text/raw","confidence":0.42,"diagnostics":["d"]})");
  EXPECT_EQ(jsonx::dump(float_to_json(0.9f)), "0.9");
  EXPECT_EQ(jsonx::dump(float_to_json(1.0f)), "1.0");
  EXPECT_EQ(jsonx::dump(float_to_json(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(jsonx::dump(preview_to_json({"https://e.com", {}, 1, {{"https://e.com/x", "HTTP 404"}}})),
            R"({"startUrl":"https://e.com","pages":[],"skippedCount":1,)"
            R"("skipped":[{"url":"https://e.com/x","reason":"HTTP 404"}]})");
}

}  // namespace
