/*
 * Runs the test_knowledge_source command from end to end: a source is stored through the create
 * command or written straight to the table, the command queries the fake server, and the checks
 * cover the answer, the request sent and what the database holds. They separate two kinds of
 * failure: a service that fails is reported inside a normal answer with ok false, while a source
 * that cannot be loaded or a key that cannot be opened fails the command itself.
 */
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "ksearch/source_fixture.h"

namespace ksearch_test {
namespace {

using fakes::FakeProvider;
using fakes::ScriptedResponse;

// Adds a fake server to the shared source fixture, so stored sources can point at an address that
// answers.
class SourceTestCommand : public SourceTest {
 protected:
  std::string url() { return server_.origin() + "/search"; }

  // Without a query the argument is left out altogether; the explicit null is a separate case and
  // is tested by calling the command directly.
  Result<json> test(const std::string& id, std::optional<std::string> query = std::nullopt) {
    json args = {{"id", id}};
    if (query) args["query"] = *query;
    return call("test_knowledge_source", args);
  }

  // Joins ciphertext, nonce column and update time into one text, so that a key sealed again or a
  // row merely touched changes the result. A source without a stored key gives an empty text.
  std::string secret_row(const std::string& id) {
    return db_.text("SELECT api_key_ciphertext || api_key_iv || updated_at FROM knowledge_source_secrets "
                    "WHERE source_id = ?1",
                    id)
        .value_or("");
  }

  FakeProvider server_;
};

// The service offers ten hits, the source's top_k of 5 cuts them to five, and the answer shows the
// first three, r0 to r2, as samples.
TEST_F(SourceTestCommand, ReportsTheCountAndTheFirstThreeHitsWithTheStoredKeySent) {
  json results = json::array();
  for (int i = 0; i < 10; ++i) results.push_back({{"id", "r" + std::to_string(i)}, {"content", "hit " + std::to_string(i)}});
  server_.on("POST", "/search", ScriptedResponse::json_answer(200, {{"results", results}}));
  std::string id = create(source_input("Wiki", R"({"url":")" + url() + R"(","apiKey":"sk-stored-key"})", 5));
  // Taken after creation and before the test, so a write by the test command would show in the
  // comparison below.
  std::string before = secret_row(id);

  auto answer = test(id);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["message"], "Connected. 5 result(s) returned.");
  EXPECT_EQ((*answer)["resultCount"], 5);
  ASSERT_EQ((*answer)["samples"].size(), 3u);
  EXPECT_EQ((*answer)["samples"][2]["id"], "r2");
  // The key is attached for the request, so the answer is searched as a whole to make sure it does
  // not come back to the page.
  EXPECT_EQ(jsonx::dump(*answer).find("sk-stored-key"), std::string::npos);

  auto requests = server_.requests_to("POST", "/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-stored-key");
  EXPECT_EQ(requests[0].json_body()["query"], "test");
  EXPECT_EQ(requests[0].json_body()["limit"], 5);
  // Testing changes nothing.
  EXPECT_EQ(secret_row(id), before);
  // The stored config holds the url alone: creation moved the apiKey out into the secrets table.
  EXPECT_EQ(db_.text("SELECT config_json FROM knowledge_sources WHERE id = ?1", id), R"({"url":")" + url() + "\"}");
}

// A header that carries a credential is kept like the key: sealed on disk,
// masked on the page (a mask sent back keeps it), sent to the service in
// clear. Other headers stay as they are.
TEST_F(SourceTestCommand, CredentialHeadersAreSealedMaskedAndSent) {
  server_.on("POST", "/search", ScriptedResponse::json_answer(200, {{"results", json::array()}}));
  json input = source_input("Wiki", R"({"url":")" + url() +
                                        R"(","headers":{"X-Api-Key":"hdr-0123456789-secret","Cookie":"sid=c00kie",)"
                                        R"("X-Tenant":"acme"}})");
  auto created = call("create_knowledge_source", {{"input", input}});
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string id = (*created)["id"];
  json shown = json::parse((*created)["configJson"].get<std::string>())["headers"];
  // The mask of the long value shows its last four characters, "cret", while the short cookie is
  // hidden completely. X-Tenant is no credential and stays readable.
  EXPECT_EQ(shown, json::parse(R"({"Cookie":"••••••••","X-Api-Key":"••••••••cret","X-Tenant":"acme"})"));
  // Reads the raw files, which also catches a clear text that was written first and replaced later
  // but still lies in the log.
  const std::string bytes = database_bytes();
  EXPECT_EQ(bytes.find("hdr-0123456789"), std::string::npos);
  EXPECT_EQ(bytes.find("c00kie"), std::string::npos);

  // The form comes back with the masks and one header changed.
  json config = json::parse((*created)["configJson"].get<std::string>());
  config["headers"]["X-Tenant"] = "other";
  // The masks go back in place of the real values. If they were stored literally, the header
  // checks after the next query would see dots instead of the secrets.
  input["configJson"] = config.dump();
  auto updated = call("update_knowledge_source", {{"id", id}, {"input", input}});
  ASSERT_TRUE(updated.ok()) << updated.error();

  ASSERT_TRUE(test(id).ok());
  auto requests = server_.requests_to("POST", "/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "hdr-0123456789-secret");
  EXPECT_EQ(requests[0].header("cookie"), "sid=c00kie");
  EXPECT_EQ(requests[0].header("x-tenant"), "other");
  auto listed = call("list_knowledge_sources", json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(jsonx::dump(*listed).find("hdr-0123456789"), std::string::npos);
}

// An empty or padded query is sent as given; only a missing or null one is replaced by "test".
// With no key configured, no authorization header is sent.
TEST_F(SourceTestCommand, TheGivenQueryIsSentUnchanged) {
  server_.on("POST", "/search", ScriptedResponse::json_answer(200, {{"results", {{{"content", "only"}}}}}));
  std::string id = create(source_input("Wiki", R"({"url":")" + url() + R"("})"));
  for (const std::string& query : {std::string(""), std::string("  spaced  ")}) {
    auto answer = test(id, query);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["message"], "Connected. 1 result(s) returned.");
    EXPECT_EQ(server_.requests().back().json_body()["query"], query);
    EXPECT_EQ(server_.requests().back().header("authorization"), std::nullopt);
  }
  auto null_query = call("test_knowledge_source", {{"id", id}, {"query", nullptr}});
  ASSERT_TRUE(null_query.ok()) << null_query.error();
  EXPECT_EQ(server_.requests().back().json_body()["query"], "test");
}

TEST_F(SourceTestCommand, AFailedQueryIsAnAnswerButAMissingSourceIsAnError) {
  server_.on("POST", "/search", ScriptedResponse::json_answer(503, json::object()));
  std::string id = create(source_input("Wiki", R"({"url":")" + url() + R"("})"));
  auto failed = test(id);
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(jsonx::dump(*failed),
            R"({"ok":false,"message":"HTTP knowledge source returned 503 Service Unavailable","resultCount":0,)"
            R"("samples":[]})");

  // Written directly to the table to get a type the query does not ask. It counts as connected
  // with zero results, even though its url points at the live server.
  std::string other = insert_source("Odd", "ftp", 1, 1, R"({"url":")" + url() + R"("})");
  auto empty = test(other);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(jsonx::dump(*empty), R"({"ok":true,"message":"Connected. 0 result(s) returned.","resultCount":0,)"
                                 R"("samples":[]})");
  // The one request is the 503 from before, so the "ftp" source was not contacted.
  EXPECT_EQ(server_.requests().size(), 1u);

  auto missing = test("knowledge_source_missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

// Replacing the ciphertext makes decryption fail. The command then stops with an error instead of
// querying without the key, and the server sees no request.
TEST_F(SourceTestCommand, AKeyThatDoesNotOpenFailsTheCommand) {
  std::string id = create(source_input("Wiki", R"({"url":")" + url() + R"(","apiKey":"k"})"));
  db_.exec("UPDATE knowledge_source_secrets SET api_key_ciphertext = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' "
           "WHERE source_id = ?1",
           id);
  auto answer = test(id);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Failed to decrypt knowledge source secret.");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace ksearch_test
