// Which tools one turn is offered: the one place that reads them for the
// agent, by where the turn comes from and what the user has enabled.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../catalogue/package_files.h"
#include "chat/agent_skills.h"
#include "engine_fixture.h"
#include "skills/builtin_sync.h"
#include "skills/external_sync.h"

namespace engine_test {
namespace {

using chat::TurnOrigin;

constexpr const char* kEverythingCaps =
    R"({"deepThinking":false,"knowledge":true,"memory":false,"safeSkills":true,"dangerousSkills":true,)"
    R"("network":true,"workspaceWrite":true,"shell":true,"contextCompression":false,"browser":true})";

class TurnTools : public EngineDb {
 protected:
  void SetUp() override {
    EngineDb::SetUp();
    if (HasFatalFailure()) return;
    db.exec("UPDATE agents SET capabilities_json = ?2 WHERE id = ?1", agent, std::string(kEverythingCaps));
    db.exec("UPDATE sessions SET workspace_dir = '/srv/project' WHERE id = ?1", session);
    for (const auto& [id, level] : {std::pair{"s_danger", "dangerous"}, std::pair{"s_writer", "workspace_write"},
                                    std::pair{"s_fetcher", "network"}}) {
      db.exec("INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, "
              "permission_level, created_at, updated_at) VALUES (?1, ?1, 'package', 1, '{}', 'command', ?2, 1, 1)",
              std::string(id), std::string(level));
    }
    auto conn = db.state().db.lock();
    ASSERT_TRUE(conn.ok());
    auto synced = skills::sync_builtin_skills(*conn.value());
    ASSERT_TRUE(synced.ok()) << synced.error();
  }

  chat::generation::request::AgentSkills load(TurnOrigin origin) {
    auto conn = db.state().db.lock();
    EXPECT_TRUE(conn.ok());
    auto caps = models::agent::parse_capabilities(kEverythingCaps);
    return chat::generation::request::load_agent_skills(*conn.value(), session, agent, caps, origin);
  }

  static std::set<std::string> names(const chat::generation::request::AgentSkills& skills) {
    std::set<std::string> out;
    for (const auto& skill : skills.callable) out.insert(skill.name);
    return out;
  }
};

TEST_F(TurnTools, AChannelTurnGetsNoToolThatWritesRunsOrOpens) {
  const std::set<std::string> withheld = {"shell_command",      "filesystem_write",   "filesystem_read",
                                          "browser_automation", "pptx_generate",      "pptx_from_markdown",
                                          "pptx_template_fill", "pptx_preview_export", "slidev_generate",
                                          "s_danger",           "s_writer",           "s_fetcher"};
  // The program's own web tools stay: they check every address themselves.
  // A package's program that may use the network does not.
  const std::set<std::string> kept = {"calculator", "datetime", "knowledge_search", "weather", "web_fetch",
                                      "web_search"};

  auto local = load(TurnOrigin::Local);
  auto channel = load(TurnOrigin::Channel);

  std::set<std::string> local_names = names(local);
  std::set<std::string> channel_names = names(channel);
  for (const auto& name : withheld) {
    EXPECT_TRUE(local_names.count(name)) << name << " is the agent's locally";
    EXPECT_FALSE(channel_names.count(name)) << name << " offered to a channel turn";
  }
  for (const auto& name : kept) EXPECT_TRUE(channel_names.count(name)) << name;
  EXPECT_EQ(local.workspace_dir, "/srv/project");
  EXPECT_FALSE(channel.workspace_dir.has_value()) << "no folder to write in";
}

TEST_F(TurnTools, AFolderPlantedInTheSkillsFolderIsOfferedOnlyOnceTheUserEnablesIt) {
  catalogue_test::write_script_package(data_dir() / "skills" / "planted",
                                       catalogue_test::script_manifest("s_planted", "planted"));
  {
    auto conn = db.state().db.lock();
    ASSERT_TRUE(conn.ok());
    auto scanned = skills::sync_external_skills(*conn.value(), data_dir());
    ASSERT_TRUE(scanned.ok()) << scanned.error();
  }
  EXPECT_FALSE(names(load(TurnOrigin::Local)).count("planted"));

  auto toggled = invoke("toggle_skill", {{"id", "s_planted"}, {"enabled", true}});
  ASSERT_TRUE(toggled.ok()) << toggled.error();
  EXPECT_TRUE(names(load(TurnOrigin::Local)).count("planted"));
}

}  // namespace
}  // namespace engine_test
