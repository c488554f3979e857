// The embedded configuration document and its strict reader.
#include "app/app_config.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace {

// The shipped document minus `drop`, with `extra` appended as raw members.
std::string document_with(std::string_view drop, std::string_view extra = {}) {
  // Dropping a key and passing it again in `extra` replaces its value; passing it without the drop
  // leaves the key in the text twice.
  json document = jsonx::parse(app_config::embedded_text()).value();
  if (!drop.empty()) document.erase(std::string(drop));
  std::string text = jsonx::dump(document);
  // The members go in just before the closing brace, as text, because a json object could not hold
  // the same key twice.
  if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

TEST(AppConfig, TheShippedDocumentReadsAsTheProductsIdentity) {
  AppConfig config = app_config::load();
  EXPECT_EQ(config.appName, "Veltrin");
  EXPECT_EQ(config.version, "0.6.0");
  EXPECT_EQ(config.identifier, "app.veltrin.desktop");
  EXPECT_EQ(config.databaseFileName, "veltrin.db");
  // Both URLs are optional, so these assertions must precede the dereferences below.
  ASSERT_TRUE(config.releasePublicBaseUrl.has_value());
  ASSERT_TRUE(config.updateManifestUrl.has_value());
  EXPECT_TRUE(config.releasePublicBaseUrl->starts_with("https://"));
  // The manifest address is the base plus "/manifest/latest.json", so a base ending in a slash
  // would produce a double one.
  EXPECT_FALSE(config.releasePublicBaseUrl->ends_with("/"));
  EXPECT_EQ(*config.updateManifestUrl, *config.releasePublicBaseUrl + "/manifest/latest.json");
}

TEST(AppConfig, TheShippedDocumentIsWrittenInItsFixedLayout) {
  std::string_view text = app_config::embedded_text();
  // Dumping the parsed document can match the text only because json keeps its keys in the order
  // they were read; a type that sorts them would fail here.
  json document = jsonx::parse(text).value();
  // Two-space indentation and a final newline, keys in their fixed order.
  EXPECT_EQ(document.dump(2) + "\n", text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "appSubtitle", "packageName", "version", "buildNumber",
                                            "identifier", "description", "authors", "databaseFileName",
                                            "artifactName", "releasePublicBaseUrl", "releaseBucket",
                                            "updateManifestUrl", "userGuideUrl"}));
  EXPECT_EQ(document["description"], "A cross-platform desktop conversational agent workspace.");
}

TEST(AppConfig, OptionalUrlsMayBeMissingOrNullAndUnknownKeysAreSkipped) {
  // A missing manifest URL stays empty: it is not derived from the base URL, which is still
  // present.
  auto without_manifest = app_config::parse(document_with("updateManifestUrl"));
  ASSERT_TRUE(without_manifest.ok()) << without_manifest.error();
  EXPECT_FALSE(without_manifest->updateManifestUrl.has_value());
  EXPECT_TRUE(without_manifest->releasePublicBaseUrl.has_value());
  EXPECT_EQ(without_manifest->appName, "Veltrin");

  // The original member is dropped first, otherwise the appended null would be refused as a
  // duplicate field.
  auto null_url = app_config::parse(document_with("releasePublicBaseUrl", R"("releasePublicBaseUrl":null)"));
  ASSERT_TRUE(null_url.ok()) << null_url.error();
  EXPECT_FALSE(null_url->releasePublicBaseUrl.has_value());

  // The unknown value is an object holding an array, so the reader has to skip a nested value
  // whole.
  auto extra = app_config::parse(document_with("", R"("somethingNew":{"nested":[1,2]})"));
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra->databaseFileName, "veltrin.db");
}

TEST(AppConfig, MalformedDocumentsAreRefusedWithTheirReason) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The 0.7.0 case keeps the shipped version and adds a second, so a repeated key is an error and
  // the last one does not win. The case with 6 drops the shipped version first and so reaches the
  // type check. The final case has a complete document followed by one stray character, which must
  // not be ignored.
  const Case cases[] = {
      {document_with("databaseFileName"), "missing field `databaseFileName`"},
      {document_with("appName"), "missing field `appName`"},
      {document_with("", R"("version":"0.7.0")"), "duplicate field `version`"},
      {document_with("version", R"("version":6)"), "invalid type for `version`: integer `6`, expected a string"},
      {document_with("updateManifestUrl", R"("updateManifestUrl":true)"), "invalid type for `updateManifestUrl`"},
      {"[]", "invalid type: an array, expected struct AppConfig"},
      {std::string(app_config::embedded_text()) + "x", "parse error"},
  };
  for (const auto& c : cases) {
    auto config = app_config::parse(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    // Only a fragment is searched for, so the message may carry more detail around it.
    EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
  }
}

TEST(AppConfigDeathTest, AnInvalidDocumentEndsTheProcess) {
  // The call runs in a child process, which must exit with a failure; the text is a pattern looked
  // for in what it wrote to stderr.
  EXPECT_DEATH(app_config::parse_or_exit(document_with("databaseFileName")),
               "app.config.json must be valid: missing field `databaseFileName`");
}

}  // namespace
