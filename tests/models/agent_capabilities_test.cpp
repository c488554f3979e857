// Reading stored agent flags tolerantly and writing them canonically.
#include "app/agent_capabilities.h"

#include <gtest/gtest.h>

namespace {

AgentCapabilities with(void (*change)(AgentCapabilities&)) {
  AgentCapabilities capabilities;
  change(capabilities);
  return capabilities;
}

TEST(AgentCapabilities, StoredTextIsReadByTheOverlayAndDerivationRules) {
  const AgentCapabilities defaults;
  struct Case {
    std::string_view stored;
    AgentCapabilities expected;
  };
  const Case cases[] = {
      // Nothing usable: the defaults.
      {"", defaults},
      {"not json", defaults},
      {"{}", defaults},
      {"[true]", defaults},
      {"null", defaults},
      {"true", defaults},
      {R"({"memory":false)", defaults},
      // Members replace defaults one by one; other names are ignored.
      {R"({"shell":true})", with([](AgentCapabilities& c) { c.shell = true; })},
      {R"({"memory":false,"colour":"blue"})", with([](AgentCapabilities& c) { c.memory = false; })},
      // The high-risk flag implies the two flags the object does not name.
      {R"({"dangerousSkills":true})", with([](AgentCapabilities& c) {
         c.dangerousSkills = true;
         c.workspaceWrite = true;
         c.shell = true;
       })},
      {R"({"dangerousSkills":true,"shell":false})", with([](AgentCapabilities& c) {
         c.dangerousSkills = true;
         c.workspaceWrite = true;
       })},
      {R"({"dangerousSkills":"true"})", defaults},
      // Present but not a boolean: no derivation, and the whole set falls back.
      {R"({"dangerousSkills":true,"workspaceWrite":null})", defaults},
      {R"({"memory":false,"network":"yes"})", defaults},
      {R"({"memory":0})", defaults},
      {R"({"browser":1})", defaults},
      {R"({"knowledge":{}})", defaults},
      // Every flag spelled out, the opposite of the defaults.
      {R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":true,)"
       R"("network":false,"workspaceWrite":true,"shell":true,"contextCompression":false,"browser":true})",
       AgentCapabilities{false, false, false, false, true, false, true, true, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::agent::parse_capabilities(c.stored), c.expected) << c.stored;
  }
}

TEST(AgentCapabilities, TheCanonicalTextHasTheTenKeysInOrderWithoutSpaces) {
  EXPECT_EQ(agents::capabilities_to_json(AgentCapabilities{}),
            R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
            R"("network":true,"workspaceWrite":false,"shell":false,"contextCompression":true,"browser":false})");
  EXPECT_EQ(agents::normalize_capabilities_json(R"({ "shell" : true, "extra": [1] })"),
            R"({"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,)"
            R"("network":true,"workspaceWrite":false,"shell":true,"contextCompression":true,"browser":false})");
  EXPECT_EQ(agents::normalize_capabilities_json(""), agents::capabilities_to_json(AgentCapabilities{}));
}

TEST(AgentCapabilities, EveryFlagSurvivesARoundTrip) {
  for (int bits = 0; bits < (1 << 10); ++bits) {
    bool flags[10];
    for (int i = 0; i < 10; ++i) flags[i] = (bits >> i) & 1;
    AgentCapabilities capabilities{flags[0], flags[1], flags[2], flags[3], flags[4],
                                   flags[5], flags[6], flags[7], flags[8], flags[9]};
    ASSERT_EQ(models::agent::parse_capabilities(agents::capabilities_to_json(capabilities)), capabilities) << bits;
  }
}

}  // namespace
