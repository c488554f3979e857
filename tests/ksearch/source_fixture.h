// Writers for knowledge sources and their keys shared by the source tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "knowledge/source_record.h"
#include "knowledge/source_secret.h"
#include "ksearch/ksearch_fixture.h"

namespace ksearch_test {

inline json source_input(const std::string& name, const std::string& config, int64_t top_k = 6,
                         const std::string& type = "http", bool enabled = true, int64_t timeout_ms = 5000) {
  return {{"name", name},           {"description", ""},     {"sourceType", type},       {"enabled", enabled},
          {"retrievalMode", "auto"}, {"configJson", config}, {"timeoutMs", timeout_ms}, {"topK", top_k}};
}

class SourceTest : public KnowledgeTest {
 protected:
  std::string create(const json& input) {
    auto answer = call("create_knowledge_source", {{"input", input}});
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? (*answer)["id"].get<std::string>() : std::string();
  }

  /// A source row written directly, as older versions or hand edits leave it.
  std::string insert_source(const std::string& name, const std::string& type, int64_t enabled, int64_t updated_at,
                            const std::string& config = "{}", int64_t top_k = 6) {
    std::string id = ids::new_prefixed_id("knowledge_source");
    db_.exec("INSERT INTO knowledge_sources (id, name, source_type, enabled, config_json, top_k, created_at, "
             "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)",
             id, name, type, enabled, config, top_k, updated_at);
    return id;
  }

  /// The key as the query would send it, read back through the key store.
  std::string attached_key(const std::string& id) {
    auto db = db_.state().db.lock();
    auto source = knowledge::load_source(**db, id);
    EXPECT_TRUE(source.ok()) << source.error();
    if (!source.ok()) return "<no source>";
    auto attached = knowledge::attach_source_api_key(**db, db_.dir(), source.take_value());
    EXPECT_TRUE(attached.ok()) << attached.error();
    if (!attached.ok()) return "<error>";
    return jsonx::get_string(jsonx::parse(attached->config_json).value(), "apiKey").value_or("<none>");
  }

  /// Every byte of the database files, for checks that a text never reached
  /// the disk in clear.
  std::string database_bytes() {
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string all;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::ifstream in(db_.state().db_file.string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

}  // namespace ksearch_test
