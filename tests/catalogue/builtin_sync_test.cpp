// The built-in skills: the compiled-in manifests, the hash gate and the
// rewrite rules that keep a user's choices across upgrades.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "db_fixture.h"
#include "skills/builtin_manifests.h"
#include "skills/builtin_sync.h"

namespace {

using catalogue_test::DbTest;

TEST(BuiltinManifests, EveryManifestReadsAsItsToolDefinition) {
  struct Expected {
    const char* name;
    const char* level;
  };
  const Expected expected[] = {
      {"calculator", "safe"},          {"datetime", "safe"},
      {"filesystem_read", "workspace_write"}, {"filesystem_write", "workspace_write"},
      {"knowledge_search", "safe"},    {"weather", "network"},
      {"web_fetch", "network"},        {"web_search", "network"},
      {"browser_automation", "network"}, {"pptx_from_markdown", "workspace_write"},
      {"pptx_generate", "workspace_write"}, {"pptx_preview_export", "workspace_write"},
      {"pptx_template_fill", "workspace_write"}, {"shell_command", "dangerous"},
      {"slidev_generate", "workspace_write"},
  };
  auto texts = skills::builtin_manifests();
  ASSERT_EQ(texts.size(), std::size(expected));
  // Entries are matched by index, so the table above has to stay in the same order as the
  // compiled-in list. Moving a manifest also shifts the fixed index used after the loop.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto m = skills::parse_builtin_manifest(texts[i]);
    ASSERT_TRUE(m.ok()) << i << ": " << m.error();
    EXPECT_EQ(m->name, expected[i].name);
    EXPECT_EQ(m->id, "skill_" + m->name);
    EXPECT_EQ(m->permissionLevel, expected[i].level) << m->name;
    EXPECT_TRUE(m->enabled) << m->name;
    const json& schema = m->parametersSchema;
    EXPECT_EQ(schema["type"], "object") << m->name;
    EXPECT_EQ(schema["additionalProperties"], false) << m->name;
    // Only datetime has no mandatory argument, so its schema carries no `required` key. The
    // empty-array default in the loop below lets that case pass through with nothing to check.
    EXPECT_EQ(schema.contains("required"), m->name != "datetime") << m->name;
    for (const auto& required : schema.value("required", json::array())) {
      EXPECT_TRUE(schema["properties"].contains(required.get<std::string>())) << m->name << " " << required;
    }
    // This searches the raw text, not the parsed schema, so a quoted "default" at any depth of the
    // manifest is caught.
    EXPECT_EQ(texts[i].find("\"default\""), std::string::npos) << m->name;
  }
  // Counting from 0, entry 12 is pptx_template_fill. The braces and escaped quotes inside its
  // description have to survive parsing as plain text.
  auto template_fill = skills::parse_builtin_manifest(texts[12]).value();
  EXPECT_EQ(template_fill.parametersSchema["properties"]["replacements"]["description"],
            "文本替换映射，例如 {\"{{title}}\":\"季度复盘\"}");
}

TEST(BuiltinManifests, HashIsFnv1aOverTheConcatenatedBytes) {
  using skills::manifest_hash;
  // With no bytes to mix in, the result is the 64-bit FNV offset basis itself.
  std::vector<std::string_view> none;
  EXPECT_EQ(manifest_hash(none), 0xcbf29ce484222325ULL);
  std::vector<std::string_view> a = {"a"};
  EXPECT_EQ(manifest_hash(a), 0xaf63dc4c8601ec8cULL);
  std::vector<std::string_view> whole = {"foobar"};
  // No separator or length goes into the hash: "foo", "" and "bar" give the value of "foobar", and
  // the empty piece changes nothing.
  std::vector<std::string_view> parts = {"foo", "", "bar"};
  EXPECT_EQ(manifest_hash(whole), 0x85944171f73967e8ULL);
  EXPECT_EQ(manifest_hash(parts), manifest_hash(whole));
  // The hash is padded to 16 hex digits, so 0xabc gets thirteen zeros in front.
  EXPECT_EQ(skills::builtin_gate_value("0.6.0", 0xabcULL), "0.6.0:0000000000000abc");
}

class BuiltinSync : public DbTest {
 protected:
  // The version and the manifest list are the two inputs of the gate value. Passing both from here
  // lets a test change one and hold the other still.
  Status sync(std::string_view version = "0.6.0") {
    return skills::sync_builtin_skills(db_, version, manifests_);
  }
  std::string gate() { return settings::get_app_setting_or(db_, skills::kBuiltinGateKey, "(none)"); }

  // These are views, not copies. A test that swaps in its own manifest text must keep that string
  // alive until its last sync.
  std::vector<std::string_view> manifests_{skills::builtin_manifests().begin(), skills::builtin_manifests().end()};
};

TEST_F(BuiltinSync, FirstStartWritesFifteenEnabledRowsAndTheGate) {
  // Called with neither version nor manifests, so the defaults are what runs. The gate check below
  // rebuilds the expected value from the configured version and the full list.
  ASSERT_TRUE(skills::sync_builtin_skills(db_).ok());
  EXPECT_EQ(count(), 15);
  // Both times are 0 on a freshly written built-in row. That is how a later sync tells a row the
  // user has not switched from one they have.
  EXPECT_EQ(count("handler_type = 'builtin' AND enabled = 1 AND created_at = 0 AND updated_at = 0 AND "
                  "install_path IS NULL AND entry IS NULL AND runtime IS NULL AND version IS NULL AND "
                  "instruction_content IS NULL AND metadata IS NULL"),
            15);
  EXPECT_EQ(gate(), skills::builtin_gate_value(app_config::load().version, skills::manifest_hash(manifests_)));
  // Stored compact with sorted keys and UTF-8 as it is.
  EXPECT_EQ(column("skill_calculator", "parameters_schema"),
            R"({"additionalProperties":false,"properties":{"expression":{"description":"要计算的数学表达式，支持 + - * / 和括号","type":"string"}},"required":["expression"],"type":"object"})");
  EXPECT_EQ(column("skill_weather", "description"), "查询当前天气，强制使用公制单位，并用 wttr.in 与 Open-Meteo 双源校验");
}

TEST_F(BuiltinSync, AnUnchangedGateWritesNothing) {
  ASSERT_TRUE(sync().ok());
  exec("UPDATE skills SET description = 'edited', enabled = 0 WHERE id = 'skill_datetime'");
  exec("DELETE FROM skills WHERE id = 'skill_calculator'");
  // The same version and the same bytes give the same gate value, so the edited row is not
  // repaired and the deleted one is not restored: 15 - 1 = 14.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("skill_datetime", "description"), "edited");
  EXPECT_EQ(column("skill_datetime", "enabled"), "0");
  EXPECT_EQ(count(), 14);
}

TEST_F(BuiltinSync, AnUpgradeKeepsTheUsersChoicesAndRepairsTheRest) {
  // The manifests are identical in both syncs of this test. Only the version part of the gate
  // differs, and that alone is enough to start the rewrite.
  ASSERT_TRUE(sync("0.5.0").ok());
  // Disabled by the user (the toggle stamps updated_at) versus never toggled.
  exec("UPDATE skills SET enabled = 0, updated_at = 1700000000000 WHERE id = 'skill_shell_command'");
  // updated_at stays 0 here, so this 0 in `enabled` does not count as the user's choice and the
  // upgrade sets it back to 1.
  exec("UPDATE skills SET enabled = 0, description = 'old' WHERE id = 'skill_datetime'");
  // A package that took a built-in's name before the built-in existed.
  exec("DELETE FROM skills WHERE id = 'skill_weather'");
  // The row matches the built-in by name but not by id. The sync converts it in place: pkg_weather
  // keeps its id, no skill_weather row is added beside it, and the package-only columns are
  // cleared.
  exec("INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
       "install_path, entry, runtime, version, metadata, created_at, updated_at) VALUES ('pkg_weather', 'weather', "
       "'x', 0, '{}', 'command', 'safe', '/p', 'run.js', 'node', '1.0.0', '{}', 5, 6)");
  ASSERT_TRUE(sync("0.6.0").ok());
  EXPECT_EQ(column("skill_shell_command", "enabled"), "0");
  EXPECT_EQ(column("skill_datetime", "enabled"), "1");
  EXPECT_EQ(column("skill_datetime", "description"), "读取当前日期和时间");
  EXPECT_EQ(count("id = 'skill_weather'"), 0);
  EXPECT_EQ(column("pkg_weather", "handler_type"), "builtin");
  EXPECT_EQ(column("pkg_weather", "permission_level"), "network");
  EXPECT_EQ(column("pkg_weather", "install_path"), "NULL");
  EXPECT_EQ(column("pkg_weather", "metadata"), "NULL");
  // Its times are no longer 0, so it counts as the user's: it stays off.
  EXPECT_EQ(column("pkg_weather", "enabled"), "0");
  EXPECT_EQ(gate().rfind("0.6.0:", 0), 0u);
}

TEST_F(BuiltinSync, OneChangedManifestByteCausesARewrite) {
  ASSERT_TRUE(sync().ok());
  // This edit leaves the gate alone, so the stale text can only disappear if the changed manifest
  // triggers a rewrite.
  exec("UPDATE skills SET description = 'stale' WHERE id = 'skill_calculator'");
  std::string changed(manifests_[0]);
  changed.replace(changed.find("执行确定性计算"), std::string("执行确定性计算").size(), "执行确定性计算。");
  // The list now points into `changed`, which lives to the end of the test and so outlasts the
  // sync below.
  manifests_[0] = changed;
  const std::string before = gate();
  ASSERT_TRUE(sync().ok());
  EXPECT_NE(gate(), before);
  EXPECT_EQ(column("skill_calculator", "description"), "执行确定性计算。");
}

TEST_F(BuiltinSync, AFailureStopsTheRunAndLeavesTheGateForTheNextStart) {
  // "old" cannot equal a version:hash value, so the sync has to run. Finding it unchanged
  // afterwards shows that a failed run does not store a new gate.
  ASSERT_TRUE(settings::upsert_app_setting(db_, skills::kBuiltinGateKey, "old").ok());
  // The broken manifest sits between two good ones: the first is written, the second fails, and
  // the third is not reached, which leaves one row.
  std::vector<std::string_view> broken = {manifests_[0], R"({"id":"skill_x","name":"x"})", manifests_[1]};
  manifests_ = broken;
  auto synced = sync();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), "missing field `description`");
  EXPECT_EQ(count(), 1);  // the first one stays written
  EXPECT_EQ(gate(), "old");

  // A database failure is reported the same way.
  manifests_ = {skills::builtin_manifests().begin(), skills::builtin_manifests().end()};
  // The trigger fires on UPDATE only, yet web_fetch has no row at this point. The expected failure
  // therefore depends on the sync updating the row it has just inserted.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON skills WHEN NEW.name = 'web_fetch' BEGIN SELECT RAISE(ABORT, 'no'); END");
  synced = sync();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), "no");
  // web_search comes directly after web_fetch in the list, so its absence shows that the run
  // stopped at the failure.
  EXPECT_EQ(count("name = 'web_search'"), 0);
  EXPECT_EQ(gate(), "old");
}

}  // namespace
