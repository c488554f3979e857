/*
 * Tests how API keys of knowledge sources are stored encrypted and put back into a source's
 * configuration. Sources are created through the command; store then writes a key row, and attach
 * loads the source and adds the decrypted key to its config_json. Some tests change the rows by
 * SQL in between to see which damage is reported. Opening a key depends on the data folder and the
 * source id, so both must match those used when it was stored.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "inline/inline_fixture.h"
#include "knowledge/source_record.h"
#include "knowledge/source_secret.h"

namespace inline_test {
namespace {

namespace fs = std::filesystem;

/// Sources created through the command, and direct calls of the key store on
/// the shared connection.
class SourceSecret : public InlineCommands {
 protected:
  std::string create_source(const std::string& type = "http", const std::string& config = R"({"url":"u"})") {
    // An mcp source names the skill mcp_tool in its configuration, so a matching skill row is put
    // in place first. OR IGNORE lets the helper run more than once in a test.
    if (type == "mcp") {
      db_.exec("INSERT OR IGNORE INTO skills (id, name, handler_type, created_at, updated_at) "
               "VALUES ('mcp_tool', 'mcp_tool', 'mcp', 1, 1)");
    }
    json input = {{"name", "n"},          {"description", ""}, {"sourceType", type}, {"enabled", true},
                  {"retrievalMode", "auto"}, {"configJson", config}, {"timeoutMs", 5000}, {"topK", 6}};
    auto answer = call("create_knowledge_source", {{"input", input}});
    // ASSERT_TRUE can't be used here, as it returns without a value and this function returns a
    // string. On failure the test is marked failed and gets an empty id.
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? (*answer)["id"].get<std::string>() : std::string();
  }

  Status store(const std::string& id, const std::string& key, const fs::path& data_dir) {
    // The lock is held until the function returns and is released before the test goes on to its
    // next database call.
    auto db = db_.state().db.lock();
    return knowledge::store_source_api_key(*db.value(), data_dir, id, key);
  }
  Status store(const std::string& id, const std::string& key) { return store(id, key, db_.dir()); }

  Result<knowledge::KnowledgeSource> attach(const std::string& id, const fs::path& data_dir) {
    auto db = db_.state().db.lock();
    // TRY hands a failed load straight back to the caller, so an error from attach may come from
    // the lookup as well as from the decryption.
    auto source = TRY(knowledge::load_source(*db.value(), id));
    return knowledge::attach_source_api_key(*db.value(), data_dir, std::move(source));
  }
  Result<knowledge::KnowledgeSource> attach(const std::string& id) { return attach(id, db_.dir()); }

  // A missing row reads as a pair of empty strings, so tests should store a key before relying on
  // these values.
  std::pair<std::string, std::string> row(const std::string& id) {
    return {db_.text("SELECT api_key_ciphertext FROM knowledge_source_secrets WHERE source_id = ?1", id).value_or(""),
            db_.text("SELECT api_key_iv FROM knowledge_source_secrets WHERE source_id = ?1", id).value_or("")};
  }
};

TEST_F(SourceSecret, EachWriteTakesAFreshVectorAndReadsBack) {
  std::string id = create_source();
  ASSERT_TRUE(store(id, "0123456789abcdef").ok());
  auto first = row(id);
  // The same key is stored twice, so any difference between the two rows comes from the encryption
  // and not from the input.
  ASSERT_TRUE(store(id, "0123456789abcdef").ok());
  auto second = row(id);
  // The second write replaces the first row instead of adding another.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets WHERE source_id = ?1", id), 1);
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(first.second, second.second);
  // 24 Base64 characters ending in two padding signs hold 24 / 4 * 3 - 2 = 16 bytes, the length of
  // the vector.
  EXPECT_EQ(second.second.size(), 24u);
  EXPECT_EQ(second.second.substr(22), "==");

  auto attached = attach(id);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_EQ(attached->config_json, R"({"apiKey":"0123456789abcdef","url":"u"})");
}

TEST_F(SourceSecret, AStoredKeyReplacesAnApiKeyAlreadyInTheConfiguration) {
  std::string id = create_source();
  // Written directly to the row, so the old key is certain to be in the configuration when the
  // stored one is attached.
  db_.exec(R"(UPDATE knowledge_sources SET config_json = '{"apiKey":"old","url":"u"}' WHERE id = ?1)", id);
  ASSERT_TRUE(store(id, "new").ok());
  auto attached = attach(id);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_EQ(attached->config_json, R"({"apiKey":"new","url":"u"})");
}

TEST_F(SourceSecret, SourcesWithoutAKeyToAttachComeBackUnchanged) {
  // Three separate reasons to attach nothing: an mcp source is skipped even with a key stored, the
  // keyless one has no key row, and the last has a configuration that is not a JSON object.
  std::string mcp = create_source("mcp", R"({"skillId":"mcp_tool"})");
  ASSERT_TRUE(store(mcp, "k").ok());
  std::string keyless = create_source();
  // The odd spacing is deliberate: parsing and writing the text back would drop it, so an exact
  // match proves it was left alone.
  db_.exec(R"(UPDATE knowledge_sources SET config_json = '{ "url" : "u" }' WHERE id = ?1)", keyless);
  std::string array_config = create_source();
  ASSERT_TRUE(store(array_config, "k").ok());
  db_.exec("UPDATE knowledge_sources SET config_json = '[]' WHERE id = ?1", array_config);

  const std::pair<std::string, std::string> cases[] = {
      {mcp, R"({"skillId":"mcp_tool"})"},
      {keyless, R"({ "url" : "u" })"},  // not even rewritten
      {array_config, "[]"},
  };
  for (const auto& [id, config] : cases) {
    auto attached = attach(id);
    ASSERT_TRUE(attached.ok()) << attached.error();
    EXPECT_EQ(attached->config_json, config);
  }
}

TEST_F(SourceSecret, DamagedRowsAndConfigurationsAreReported) {
  std::string id = create_source();
  ASSERT_TRUE(store(id, "secret-key").ok());
  auto [ciphertext, iv] = row(id);
  std::string flipped = ciphertext;
  // Swapping in another letter of the Base64 alphabet keeps the text decodable but changes the
  // first byte, so the failure comes from decryption and not from decoding.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string ciphertext, iv, config, error;
  };
  // Symbol 42 is the asterisk and 66 is the letter B. In AB== only the top two bits of B's six
  // carry data, and B stands for 000001, so its leftover bits are not zero. The case cut at the
  // first padding sign needs a key whose ciphertext ends in padding; otherwise nothing would be
  // cut.
  const Case cases[] = {
      {ciphertext, "", R"({})", "Invalid Length"},
      {ciphertext, "AAAAAAAAAAA=", R"({})", "Invalid Length"},  // 8 bytes
      {"", iv, R"({})", "Failed to decrypt knowledge source secret."},
      {flipped, iv, R"({})", "Failed to decrypt knowledge source secret."},
      {ciphertext.substr(0, ciphertext.find('=')), iv, R"({})", "Invalid padding"},
      {ciphertext + "==", iv, R"({})", "Invalid padding"},
      {"*" + ciphertext.substr(1), iv, R"({})", "Invalid symbol 42, offset 0."},
      {"AB==", iv, R"({})", "Invalid last symbol 66, offset 1."},
      {ciphertext, iv, "not json", "line 1, column"},
  };
  for (const auto& c : cases) {
    // All three columns are overwritten from the original values each time, so no damage carries
    // over from one case to the next.
    db_.exec("UPDATE knowledge_source_secrets SET api_key_ciphertext = ?2, api_key_iv = ?3 WHERE source_id = ?1", id,
             c.ciphertext, c.iv);
    db_.exec("UPDATE knowledge_sources SET config_json = ?2 WHERE id = ?1", id, c.config);
    auto attached = attach(id);
    ASSERT_FALSE(attached.ok()) << c.error;
    // Only a part is matched, because the JSON error goes on with a column number.
    EXPECT_NE(attached.error().find(c.error), std::string::npos) << attached.error();
  }
}

TEST_F(SourceSecret, AKeyOpensOnlyUnderItsInstallAndItsSource) {
  std::string id = create_source();
  std::string other = create_source();
  ASSERT_TRUE(store(id, "k").ok());

  // Another data folder has another master key.
  fs::path elsewhere = db_.dir() / "elsewhere";
  // The row was stored under db_.dir(), so only the folder differs from a read that would work.
  auto foreign = attach(id, elsewhere);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "Failed to decrypt knowledge source secret.");
  // Storing again under the new folder replaces the row and then opens, which shows that the
  // folder itself works and that the earlier failure came from the different master key.
  ASSERT_TRUE(store(id, "k", elsewhere).ok());
  EXPECT_TRUE(attach(id, elsewhere).ok());

  // A row moved onto another source does not open there.
  ASSERT_TRUE(store(id, "k").ok());
  auto [ciphertext, iv] = row(id);
  // No key was ever stored for the other source, so a plain insert is enough. The copied bytes are
  // intact and the folder is right, leaving the source id as the only difference.
  db_.exec("INSERT INTO knowledge_source_secrets (source_id, api_key_ciphertext, api_key_iv, updated_at) "
           "VALUES (?1, ?2, ?3, 1)",
           other, ciphertext, iv);
  auto moved = attach(other);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "Failed to decrypt knowledge source secret.");
}

TEST_F(SourceSecret, TheKeyRowNeedsItsSourceAndGoesWithIt) {
  // A key can't be stored for a source that doesn't exist, and deleting a source takes its key row
  // along, so no key is left without an owner.
  EXPECT_FALSE(store("knowledge_source_missing", "k").ok());
  std::string id = create_source();
  ASSERT_TRUE(store(id, "k").ok());
  db_.exec("DELETE FROM knowledge_sources WHERE id = ?1", id);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_source_secrets"), 0);
}

}  // namespace
}  // namespace inline_test
