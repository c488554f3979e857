// JSON nested far past the limit, as each outside sender could send it: a
// provider's stream chunk and tool decision, a webhook body, a skill
// manifest, an MCP line and a page argument. Each reader answers a clear
// error; none may take the process down.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "channels/feishu_envelope.h"
#include "channels/salesmartly_message.h"
#include "chat/sse_reader.h"
#include "chat/stream_chunk.h"
#include "chat/tool_decision.h"
#include "platform/json.h"
#include "skills/skill_json.h"

namespace {

std::string deep_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" + std::string(static_cast<size_t>(depth), ']');
}

TEST(DeepJson, EveryOutsideReaderRefusesIt) {
  const std::string deep = deep_arrays(30000);
  const std::string wrapped = "{\"choices\":[{\"delta\":{\"content\":\"x\"},\"extra\":" + deep + "}]}";
  const json credentials = {{"verificationToken", "t"}, {"encryptKey", "k"}};
  using Reader = std::function<std::string(const std::string&)>;
  auto error_of = [](const auto& result) { return result.ok() ? std::string("accepted") : result.error(); };
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"stream chunk", [&](const std::string& t) { return error_of(chat::stream::parse_stream_chunk(t)); }},
      {"tool decision", [&](const std::string& t) { return error_of(chat::tools::call::decode_tool_decision(t, false)); }},
      {"feishu callback",
       [&](const std::string& t) { return error_of(channels::feishu::decide_callback(t, credentials, false)); }},
      {"salesmartly message", [&](const std::string& t) { return error_of(channels::salesmartly::read_message(t)); }},
      {"skill manifest", [&](const std::string& t) { return error_of(skills::manifest::parse_skill_json(t)); }},
      {"mcp line or page argument", [&](const std::string& t) { return error_of(jsonx::parse(t)); }},
  };
  for (const auto& [name, read] : readers) {
    for (const std::string& text : {deep, wrapped}) {
      std::string error = read(text);
      EXPECT_NE(error, "accepted") << name;
      // Readers that word their own failure may wrap the reason; those
      // that pass the parser's text on must keep it.
      if (name == "stream chunk" || name == "mcp line or page argument" || name == "skill manifest") {
        EXPECT_NE(error.find("JSON nesting is deeper than 512 levels"), std::string::npos) << name << ": " << error;
      }
    }
  }
}

TEST(DeepJson, AStreamedChunkNestedTooDeeplyEndsTheStreamWithAnError) {
  chat::stream::SseLineReader reader(false, {[] { return Result<bool>(false); }, [](const std::string&) {}});
  auto fed = reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: " + deep_arrays(30000) + "\n");
  ASSERT_FALSE(fed.ok());
  EXPECT_NE(fed.error().find("JSON nesting is deeper than 512 levels"), std::string::npos) << fed.error();
  EXPECT_EQ(reader.content(), "a");
}

}  // namespace
