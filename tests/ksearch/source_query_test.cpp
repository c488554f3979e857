/*
 * Checks how an HTTP knowledge source is asked and how its answer is turned into knowledge items.
 * The first tests call single steps directly: normalizing one result element, building the request
 * body and picking the adapter. The SourceQuery tests then run query_http_source against a fake
 * server, so they can check both the items or error that come back and the request that arrived. A
 * path is scripted on the server before the query is made, and tests of refused input also look at
 * the recorded requests to prove that nothing was sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "knowledge/item_record.h"
#include "knowledge/source_query.h"
#include "ksearch/source_fixture.h"

namespace ksearch_test {
namespace {

using fakes::FakeProvider;
using fakes::ScriptedResponse;

// The id and name set here turn up in expected values: an item without a usable id becomes
// "knowledge_source_1:" plus its position, and its provider is the adapter followed by ":Team
// wiki". Changing either breaks those literals.
knowledge::KnowledgeSource http_source(const std::string& config, int64_t top_k = 6, int64_t timeout_ms = 5000) {
  knowledge::KnowledgeSource source;
  source.id = "knowledge_source_1";
  source.name = "Team wiki";
  source.source_type = "http";
  source.config_json = config;
  source.top_k = top_k;
  source.timeout_ms = timeout_ms;
  return source;
}

// Compares the whole item as dumped text, so a field that is added, renamed or null instead of
// absent shows up as a difference. The 77 is the time passed in, which reappears as both createdAt
// and updatedAt.
std::string dump_item(const json& element, size_t position = 0, const std::string& adapter = "standard") {
  auto item = knowledge::normalize_source_item(element, position, http_source("{}"), adapter, 77);
  return item ? jsonx::dump(knowledge::item_to_json(*item)) : "none";
}

// Title and content are trimmed, while id and source keep their blanks, as "x-1 " and " s " show.
// In the second case the numeric id is not replaced by chunk_id: the id key is present but
// unusable, so the position id 0 is taken. Metadata is stored as JSON text with its keys sorted,
// so {"b":1,"a":2} comes out with "a" first.
TEST(NormalizeSourceItem, ReadsEachFieldFromItsFirstUsableKey) {
  struct Case {
    std::string element;
    std::string item;
  };
  const Case cases[] = {
      {R"({"content":"  body  ","title":" T ","id":"x-1 ","source":" s ","url":"http://u","score":0.5})",
       R"({"id":"x-1 ","title":"T","content":"body","source":" s ","provider":"standard:Team wiki","score":0.5,)"
       R"("sourceUrl":"http://u","metadataJson":null,"createdAt":77,"updatedAt":77})"},
      // Fallbacks: the source's name for title and source, position ids.
      {R"({"text":"t","id":5,"chunk_id":"c"})",
       R"({"id":"knowledge_source_1:0","title":"Team wiki","content":"t","source":"Team wiki",)"
       R"("provider":"standard:Team wiki","score":null,"sourceUrl":null,"metadataJson":null,"createdAt":77,)"
       R"("updatedAt":77})"},
      {R"({"q":"Why?","a":"Because."})",
       R"({"id":"knowledge_source_1:0","title":"Team wiki","content":"Q: Why?\nA: Because.","source":"Team wiki",)"
       R"("provider":"standard:Team wiki","score":null,"sourceUrl":null,"metadataJson":null,"createdAt":77,)"
       R"("updatedAt":77})"},
      {R"({"segment":{"content":"seg"},"document":{"name":"Doc","url":"http://d"},"metadata":{"b":1,"a":2}})",
       R"({"id":"knowledge_source_1:0","title":"Doc","content":"seg","source":"Doc","provider":"standard:Team wiki",)"
       R"("score":null,"sourceUrl":"http://d","metadataJson":"{\"a\":2,\"b\":1}","createdAt":77,"updatedAt":77})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_item(jsonx::parse(c.element).value()), c.item) << c.element;
}

// The fallback rule differs by field. A blank content ends the search, although text would have
// served, whereas a score that is no number gives way to the next candidate: "high" yields to
// similarity 0.25. The string " 0.5" is refused for its leading blank, so the score inside
// metadata is read and "1e-1" becomes 0.1. A metadata key holding null is stored as the text
// "null", unlike a missing key.
TEST(NormalizeSourceItem, EdgeCasesOfContentScoreAndMetadata) {
  struct Case {
    std::string element;
    std::string field;  // empty: the element yields no item
    json value;
  };
  const Case cases[] = {
      {R"({"content":"   ","text":"later key is not tried"})", "", nullptr},
      {R"({"q":"alone"})", "", nullptr},
      {R"({"question":"Q","answer":7,"a":"A"})", "content", "Q: Q\nA: A"},
      {R"({"score":7})", "", nullptr},
      {R"([1,2])", "", nullptr},
      {R"("text")", "", nullptr},
      {R"({"text":"t","score":"0.75"})", "score", 0.75},
      {R"({"text":"t","score":"high","similarity":0.25})", "score", 0.25},
      {R"({"text":"t","score":" 0.5","metadata":{"score":"1e-1"}})", "score", 0.1},
      {R"({"text":"t","score":"0x10"})", "score", nullptr},
      {R"({"text":"t","metadata":null})", "metadataJson", "null"},
      {R"({"text":"t","metadata":"m"})", "metadataJson", R"("m")"},
      {R"({"text":"t","id":null,"chunk_id":"c"})", "id", "knowledge_source_1:3"},
      {R"({"text":"t","document_id":"d"})", "id", "d"},
      {R"({"text":"t","title":"   "})", "title", ""},
  };
  for (const auto& c : cases) {
    // Position 3 makes the fallback id recognizable: the element with a null id gets
    // "knowledge_source_1:3" and not the chunk_id beside it.
    auto item = knowledge::normalize_source_item(jsonx::parse(c.element).value(), 3, http_source("{}"), "dify", 1);
    // Cases without an item must leave the loop here, since the checks below dereference the
    // optional.
    if (c.field.empty()) {
      EXPECT_FALSE(item.has_value()) << c.element;
      continue;
    }
    ASSERT_TRUE(item.has_value()) << c.element;
    EXPECT_EQ(knowledge::item_to_json(*item)[c.field], c.value) << c.element;
  }
}

// The body carries query, limit and filters in each dialect; "dify" repeats the limit as top_k and
// "fastgpt" as topK. Names are matched exactly here, so "Dify" gets the plain body. Missing
// filters become an empty object, but a configured null is passed on as null.
TEST(BuildSourceRequest, EachDialectAddsItsOwnLimitKey) {
  struct Case {
    std::string adapter;
    std::string config;
    std::string body;
  };
  const Case cases[] = {
      {"standard", "{}", R"({"filters":{},"limit":4,"query":"q"})"},
      {"dify", "{}", R"({"filters":{},"limit":4,"query":"q","top_k":4})"},
      {"fastgpt", R"({"filters":{"b":1,"a":[2]}})", R"({"filters":{"a":[2],"b":1},"limit":4,"query":"q","topK":4})"},
      {"Dify", R"({"filters":null})", R"({"filters":null,"limit":4,"query":"q"})"},
  };
  for (const auto& c : cases) {
    auto body = knowledge::build_source_request(c.adapter, jsonx::parse(c.config).value(), "q", 4);
    EXPECT_EQ(jsonx::dump(body), c.body) << c.adapter;
  }
  // The configured adapter name is trimmed but its case counts: " dify " is recognized, while
  // "FastGPT" and the number 1 fall back to "standard".
  EXPECT_EQ(knowledge::source_adapter(jsonx::parse(R"({"adapter":" dify "})").value()), "dify");
  EXPECT_EQ(knowledge::source_adapter(jsonx::parse(R"({"adapter":"FastGPT"})").value()), "standard");
  EXPECT_EQ(knowledge::source_adapter(jsonx::parse(R"({"adapter":1})").value()), "standard");
}

// Runs whole queries over HTTP. Each test gets its own server and client, so the request counts
// start at zero.
class SourceQuery : public ::testing::Test {
 protected:
  void SetUp() override { client_ = http::Client::create().value(); }

  // The url ends in a blank on purpose: the scripted path is "/search", so a query that reaches it
  // also proves that the address is trimmed. The extra text is pasted in right after the adapter
  // value and therefore has to start with a comma and hold complete JSON members.
  std::string config(const std::string& adapter, const std::string& extra = "") {
    return R"({"url":" )" + server_.origin() + R"(/search ","adapter":")" + adapter + "\"" + extra + "}";
  }

  // The limit is the caller's own cap and works together with the source's top_k; the smaller of
  // the two goes into the request.
  Result<std::vector<knowledge::KnowledgeItem>> query(const knowledge::KnowledgeSource& source,
                                                      const std::string& text = "hello", uint64_t limit = 6) {
    return knowledge::query_http_source(*client_, source, text, limit);
  }

  std::vector<std::string> contents(const std::vector<knowledge::KnowledgeItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.content);
    return out;
  }

  // Declared before the client, so it is destroyed after it and the client does not outlive the
  // server it talks to.
  FakeProvider server_;
  std::shared_ptr<http::Client> client_;
};

// Each dialect looks in its own places. A key that holds something other than an array is passed
// over, which is why "results":{} still lets data be used. The standard dialect does not look
// inside a data object, while dify does, and there the nested documents win over an empty
// top-level results. A key known to none of them, such as hits, gives the error instead of an
// empty list.
TEST_F(SourceQuery, EachDialectFindsItsResultArray) {
  struct Case {
    std::string adapter;
    std::string answer;
    std::string error;  // empty: the one element "hit" is found
  };
  const Case cases[] = {
      {"standard", R"({"results":[{"content":"hit"}]})", ""},
      {"standard", R"({"data":[{"content":"hit"}],"results":{}})", ""},
      {"standard", R"({"documents":[{"content":"hit"}]})", ""},
      {"standard", R"({"data":{"records":[{"content":"hit"}]}})", "Knowledge source response must include a result array."},
      {"dify", R"({"data":{"records":[{"content":"hit"}]}})", ""},
      {"dify", R"({"data":{"documents":[{"content":"hit"}]},"results":[]})", ""},
      {"fastgpt", R"({"data":{"list":[{"q":"hit?","a":"yes"}]}})", ""},
      {"fastgpt", R"({"data":[{"content":"hit"}]})", ""},
      {"fastgpt", R"({"list":[{"content":"hit"}]})", ""},
      {"fastgpt", R"([{"content":"hit"}])", ""},
      {"dify", R"({"hits":[{"content":"hit"}]})", "Knowledge source response must include a result array."},
      {"standard", R"({"data":{"results":{"items":[]}}})", "Knowledge source response must include a result array."},
  };
  for (const auto& c : cases) {
    // Scripting the same path again replaces the answer for this round, so each case has to do it
    // before its query.
    server_.on("POST", "/search", ScriptedResponse::text(200, c.answer, "application/json"));
    auto items = query(http_source(config(c.adapter)));
    if (!c.error.empty()) {
      ASSERT_FALSE(items.ok()) << c.answer;
      EXPECT_EQ(items.error(), c.error);
      continue;
    }
    ASSERT_TRUE(items.ok()) << c.adapter << " " << c.answer << ": " << items.error();
    ASSERT_EQ(items->size(), 1u) << c.answer;
    // Searches for the text instead of comparing it, because the question and answer pair arrives
    // as "Q: hit?\nA: yes".
    EXPECT_NE(items->front().content.find("hit"), std::string::npos);
    EXPECT_EQ(items->front().provider, c.adapter + ":Team wiki");
  }
}

// One request covers several rules at once: the key is trimmed before it goes into the bearer
// header, the query text keeps its blanks, and the filters are written with sorted keys. The
// header X-N holds a number and is left out without failing the query.
TEST_F(SourceQuery, SendsOnePostWithTheBodyKeyAndConfiguredHeaders) {
  server_.on("POST", "/search", ScriptedResponse::json_answer(200, json::array()));
  auto source = http_source(
      config("dify", R"(,"apiKey":"  sk-abc ","filters":{"z":1,"a":true},"headers":{"X-B":"2","X-A":"1","X-N":5,)"
                     R"("Content-Type":"text/x-extra"})"),
      4);
  auto items = query(source, "  what is up ", 6);
  ASSERT_TRUE(items.ok()) << items.error();
  auto requests = server_.requests_to("POST", "/search");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  // The source's top_k of 4 is below the caller's limit of 6, so 4 is sent, and the dify dialect
  // repeats it as top_k.
  EXPECT_EQ(request.body, R"({"filters":{"a":true,"z":1},"limit":4,"query":"  what is up ","top_k":4})");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-abc");
  EXPECT_EQ(request.header("x-a"), "1");
  EXPECT_EQ(request.header("x-b"), "2");
  EXPECT_EQ(request.header("x-n"), std::nullopt);
  // A configured content type goes in addition to the JSON one.
  std::vector<std::string> types;
  // Walks the raw header list because a lookup by name yields a single value, and here both
  // content types and their order matter.
  for (const auto& [name, value] : request.headers) {
    if (name == "content-type") types.push_back(value);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"application/json", "text/x-extra"}));
}

// The endpoint key stands in for url only when url is absent. A url that is present but is a
// number or blank is refused, even with a good endpoint beside it.
TEST_F(SourceQuery, AddressRules) {
  server_.on("POST", "/alt", ScriptedResponse::json_answer(200, json::array()));
  auto via_endpoint = query(http_source(R"({"endpoint":")" + server_.origin() + R"(/alt"})"));
  ASSERT_TRUE(via_endpoint.ok()) << via_endpoint.error();
  EXPECT_EQ(server_.requests_to("POST", "/alt").size(), 1u);

  // The last entry is valid JSON but not an object; it gets the same message as a missing url,
  // unlike text that cannot be parsed.
  const std::string refused[] = {
      R"({"url":5,"endpoint":")" + server_.origin() + R"(/alt"})",
      R"({"url":"   "})",
      R"({})",
      R"([])",
  };
  for (const auto& config : refused) {
    auto items = query(http_source(config));
    ASSERT_FALSE(items.ok()) << config;
    EXPECT_EQ(items.error(), "HTTP knowledge source config requires url.");
  }
  // Broken JSON reports the parser's own message with its position, so the user can find the spot.
  auto not_json = query(http_source("{url"));
  ASSERT_FALSE(not_json.ok());
  EXPECT_NE(not_json.error().find("line 1"), std::string::npos) << not_json.error();
  // Only web addresses are fetched.
  auto file_url = query(http_source(R"({"url":"file:///etc/passwd"})"));
  ASSERT_FALSE(file_url.ok());
  // The single request is the one to /alt from the start of the test; none of the refused
  // addresses added another.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The raw strings hold JSON escapes, so \r\n becomes a real line break only once the config is
// parsed. Header values, header names and the key are all checked, since a line break in any of
// them could add a header of its own.
TEST_F(SourceQuery, HeadersThatWouldSplitTheRequestAreRefused) {
  server_.on("POST", "/search", ScriptedResponse::json_answer(200, json::array()));
  const std::string configs[] = {
      config("standard", R"(,"headers":{"X-A":"ok\r\nX-Injected: 1"})"),
      config("standard", R"(,"headers":{"Bad Name":"v"})"),
      config("standard", R"(,"headers":{"":"v"})"),
      config("standard", R"(,"apiKey":"sk\nX-Injected: 1")"),
  };
  for (const auto& c : configs) {
    auto items = query(http_source(c));
    ASSERT_FALSE(items.ok()) << c;
    EXPECT_NE(items.error().find("invalid HTTP header"), std::string::npos) << items.error();
  }
  // The refusal comes before sending: the path is scripted and would have answered.
  EXPECT_TRUE(server_.requests().empty());
}

// The answer is cut to the limit before elements without content are dropped. With a limit of 2
// the service's first two elements are kept, the first has only a score, and just "one" remains.
TEST_F(SourceQuery, TheLimitCountsElementsNotItems) {
  server_.on("POST", "/search",
             ScriptedResponse::text(200, R"({"results":[{"score":1},{"content":"one"},{"content":"two"}]})",
                                    "application/json"));
  struct Case {
    int64_t top_k;
    uint64_t limit;
    std::vector<std::string> contents;
    int sent_limit;
  };
  // A top_k of 0 is raised to 1, and that one element has no content, so the list is empty. The
  // caller's limit of 0 is not raised and is sent as 0.
  const Case cases[] = {
      {2, 6, {"one"}, 2},
      {5, 6, {"one", "two"}, 5},
      {5, 3, {"one", "two"}, 3},
      {0, 6, {}, 1},
      {5, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto items = query(http_source(config("standard"), c.top_k), "q", c.limit);
    ASSERT_TRUE(items.ok()) << items.error();
    EXPECT_EQ(contents(*items), c.contents) << c.top_k << "/" << c.limit;
    // Reads the newest request, as the server keeps those of the earlier cases too.
    EXPECT_EQ(server_.requests().back().json_body()["limit"], c.sent_limit);
  }
}

// A failing status wins over the body: the 500 answer holds a usable result, yet it is ignored.
// The whole 2xx range counts as success, which 299 stands for.
TEST_F(SourceQuery, FailuresOfTheExchangeAreTheQuerysError) {
  server_.on("POST", "/err", ScriptedResponse::json_answer(500, {{"results", {{{"content", "ignored"}}}}}));
  auto status = query(http_source(R"({"url":")" + server_.origin() + R"(/err"})"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "HTTP knowledge source returned 500 Internal Server Error");

  server_.on("POST", "/odd", ScriptedResponse::text(299, "[]"));
  auto odd = query(http_source(R"({"url":")" + server_.origin() + R"(/odd"})"));
  ASSERT_TRUE(odd.ok()) << odd.error();

  // A success status with a body that is not JSON is a decoding error, not an empty result.
  server_.on("POST", "/html", ScriptedResponse::text(200, "<html></html>", "text/html"));
  auto html = query(http_source(R"({"url":")" + server_.origin() + R"(/html"})"));
  ASSERT_FALSE(html.ok());
  EXPECT_NE(html.error().find("error decoding response body"), std::string::npos) << html.error();

  auto refused = query(http_source(R"({"url":")" + FakeProvider::refused_origin() + R"(/x"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("error sending request"), std::string::npos) << refused.error();
}

// A time-out carries the same "error sending request" text as a refused connection, so callers
// cannot tell the two apart by that phrase.
TEST_F(SourceQuery, ASilentServiceIsAbandonedAtTheSourceTimeOut) {
  server_.on("POST", "/slow", ScriptedResponse::stall());
  // 200 ms is below the floor: the source waits its one-second minimum.
  auto items = query(http_source(R"({"url":")" + server_.origin() + R"(/slow"})", 6, 200));
  ASSERT_FALSE(items.ok());
  EXPECT_NE(items.error().find("error sending request"), std::string::npos) << items.error();
  server_.release_stalls();
}

// The type is compared exactly. "mcp" is an error with a hint for the user, while any other type,
// including "HTTP" in capitals, yields an empty list without an error. Neither reaches the server.
TEST_F(SourceQuery, OnlyHttpSourcesAreAsked) {
  auto source = http_source(config("standard"));
  source.source_type = "mcp";
  auto mcp = query(source);
  ASSERT_FALSE(mcp.ok());
  EXPECT_EQ(mcp.error(), "MCP knowledge sources are available as tool-only skills.");
  source.source_type = "HTTP";
  auto other = query(source);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE(other->empty());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace ksearch_test
