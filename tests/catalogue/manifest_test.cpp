// The two package manifest formats: reading skill.json (object or array),
// its package checks, and SKILL.md front matter, slugs and _meta.json.
#include <gtest/gtest.h>

#include <string>

#include "package_files.h"
#include "skills/skill_json.h"
#include "skills/skill_md.h"
#include "support/temp_dir.h"

namespace {

using catalogue_test::script_manifest;
using support::TempDir;
using catalogue_test::write_file;
using skills::manifest::parse_skill_json;

TEST(SkillJsonReader, ReadsObjectsAndPositionalArrays) {
  // version and runtime may be left out, and the unknown key extra is ignored.
  auto object = parse_skill_json(R"({"id":"a","name":"b","description":"c","handlerType":"command",
    "entry":"run.js","permissionLevel":"safe","parametersSchema":{},"extra":[1,2]})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->id, "a");
  EXPECT_FALSE(object->version.has_value());
  EXPECT_FALSE(object->runtime.has_value());
  EXPECT_TRUE(object->parametersSchema.is_object());

  // Without keys the position decides: id, name, description, version, handlerType, entry,
  // runtime, permissionLevel, parametersSchema. An optional value can't be skipped in the middle,
  // so the missing version is written as null.
  auto array = parse_skill_json(R"(["a","b","c",null,"command","run.js","python","network",{"type":"object"}])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->runtime, "python");
  EXPECT_EQ(array->permissionLevel, "network");
  EXPECT_FALSE(array->version.has_value());
}

TEST(SkillJsonReader, FailuresNameTheFaultAndItsPosition) {
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"missing key", "{\n  \"id\": \"a\",\n  \"name\": \"b\"\n}", "missing field `description` at line 4 column 1"},
      {"duplicate key", R"({"id":"a","id":"b","name":"n"})", "duplicate field `id` at line 1 column 30"},
      {"wrong shape", R"("skill")", "expected struct ExternalSkillManifest at line 1 column 7"},
      {"wrong type", R"({"id":5})", "`id`"},
      {"version of the wrong type",
       R"({"id":"a","name":"b","description":"c","version":1,"handlerType":"command","entry":"e",)"
       R"("permissionLevel":"safe","parametersSchema":{}})",
       "`version`"},
      {"short array", R"(["a","b"])", "invalid length 2, expected struct ExternalSkillManifest with 9 elements"},
      {"syntax error", "{\"id\": x}", "at line 1 column 8"},
      {"empty file", "", "at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_skill_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.what;
    // A substring is enough, because for wrong types only the field's name is pinned and not the
    // wording around it.
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << c.what << ": " << parsed.error();
  }
  // A nested key given twice is the schema's business, not the manifest's.
  json manifest = script_manifest("a", "b");
  std::string text = manifest.dump();
  // Replaces just the opening brace of the schema, so it starts with type string and then repeats
  // type as object. If the schema were not found, replace would throw on npos and the test would
  // fail, not pass without testing anything.
  text.replace(text.find("{\"type\":\"object\""), 1, "{\"type\":\"string\",");
  EXPECT_TRUE(parse_skill_json(text).ok()) << text;
}

TEST(SkillJsonReader, ReadsFilesAsUtf8Only) {
  TempDir dir;
  // The byte 0xff never occurs in valid UTF-8.
  write_file(dir.path() / "bad.json", "{\"id\":\"\xff\"}");
  auto bad = skills::manifest::read_skill_json(dir.path() / "bad.json");
  ASSERT_FALSE(bad.ok());
  // The error carries no line or column: the file is refused as text before its JSON is looked at.
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  auto missing = skills::manifest::read_skill_json(dir.path() / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Fixture for the package checks. Each call of check() starts from a manifest that passes, applies
// one change and reports the first complaint, so a failure can be put down to that change alone.
class SkillJsonChecks : public ::testing::Test {
 protected:
  // The unchanged manifest passes only if its entry file exists on disk, so the folder gets a
  // run.js.
  void SetUp() override { write_file(dir_.path() / "run.js", "x"); }

  /// The check's answer for the manifest after `change`, in Chinese or English.
  std::string check(const std::function<void(json&)>& change, bool is_zh = false) {
    json m = script_manifest("demo-1", "demo_skill");
    change(m);
    // The changed manifest goes through text and the reader again, as a real file would. The
    // parse: prefix keeps a reader's error from being taken for the answer of a check.
    auto parsed = parse_skill_json(m.dump());
    if (!parsed.ok()) return "parse: " + parsed.error();
    auto checked = skills::manifest::validate_skill_json(*parsed, dir_.path(), is_zh);
    return checked.ok() ? "ok" : checked.error();
  }

  TempDir dir_;
};

TEST_F(SkillJsonChecks, EachCheckAnswersItsOwnText) {
  const std::string folder = dir_.path().string();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string expected;
  };
  // Values are compared exactly, so Safe and Python fail on their capitals. The blank description
  // holds U+3000, a wide space, which counts as white space too. An entry with .. is refused even
  // where it would lead back into the package, as scripts/../run.js does, while ./run.js passes.
  // An empty entry joins to the folder plus a slash, and a folder is no entry file. The schema
  // must be an object but may be empty.
  const Case cases[] = {
      {"valid", [](json&) {}, "ok"},
      {"id with a dot", [](json& m) { m["id"] = "demo.1"; },
       "Skill id can only contain letters, numbers, underscores, or hyphens."},
      {"empty id", [](json& m) { m["id"] = ""; }, "Skill id can only contain letters, numbers, underscores, or hyphens."},
      {"name with a space", [](json& m) { m["name"] = "demo skill"; },
       "Skill name can only contain letters, numbers, underscores, or hyphens."},
      {"blank description", [](json& m) { m["description"] = " \u3000\n"; }, "Skill demo_skill is missing description."},
      {"handler type", [](json& m) { m["handlerType"] = "instruction"; },
       "Skill demo_skill handlerType currently only supports command."},
      {"permission level", [](json& m) { m["permissionLevel"] = "Safe"; }, "Skill demo_skill permissionLevel is invalid."},
      {"runtime with a capital", [](json& m) { m["runtime"] = "Python"; },
       "Skill demo_skill runtime currently only supports node or python."},
      {"runtime python", [](json& m) { m["runtime"] = "python"; }, "ok"},
      {"runtime null", [](json& m) { m["runtime"] = nullptr; }, "ok"},
      {"absolute entry", [](json& m) { m["entry"] = "/bin/sh"; },
       "Skill demo_skill entry must be a relative path inside the package."},
      {"entry through ..", [](json& m) { m["entry"] = "scripts/../run.js"; },
       "Skill demo_skill entry must be a relative path inside the package."},
      {"entry with ./", [](json& m) { m["entry"] = "./run.js"; }, "ok"},
      {"missing entry", [](json& m) { m["entry"] = "main.py"; },
       "Skill demo_skill could not find entry file: " + folder + "/main.py"},
      {"empty entry names the folder", [](json& m) { m["entry"] = ""; },
       "Skill demo_skill could not find entry file: " + folder + "/"},
      {"schema as an array", [](json& m) { m["parametersSchema"] = json::array(); },
       "Skill demo_skill parametersSchema must be a JSON Schema object."},
      {"schema as text", [](json& m) { m["parametersSchema"] = "{}"; },
       "Skill demo_skill parametersSchema must be a JSON Schema object."},
      {"empty schema object", [](json& m) { m["parametersSchema"] = json::object(); }, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.change), c.expected) << c.what;
  // The first failing check wins, in the chosen language.
  EXPECT_EQ(check([](json& m) {
              // Two faults at once, with the name checked before the runtime, so only the name's
              // text comes back.
              m["name"] = "bad name";
              m["runtime"] = "ruby";
            },
            true),
            "技能 name 只能包含字母、数字、下划线或短横线");
}

TEST(SkillMarkdown, FrontMatterSplitAndValues) {
  using skills::manifest::front_matter_value;
  using skills::manifest::split_front_matter;
  // All blank lines after the closing fence are dropped, but the newline at the end of the body
  // stays.
  auto split = split_front_matter("---\nname: a\n---\n\n\nBody\n");
  ASSERT_TRUE(split.front_matter.has_value());
  EXPECT_EQ(*split.front_matter, "name: a");
  EXPECT_EQ(split.body, "Body\n");
  // The fences are matched with plain newlines. Windows line ends, a missing first fence and a
  // missing last one all mean that there is no front matter, not that it is an error.
  EXPECT_FALSE(split_front_matter("---\r\nname: a\r\n---\r\nBody").front_matter.has_value());
  EXPECT_FALSE(split_front_matter("name: a\n---\n").front_matter.has_value());
  EXPECT_FALSE(split_front_matter("---\nname: a\n").front_matter.has_value());

  struct Case {
    const char* front;
    const char* key;
    std::optional<std::string> expected;
  };
  // Quote marks of both kinds are stripped from both ends, so "Weekly 'Report'" also loses its
  // inner closing quote. Of two equal keys the last one wins, and a trailing carriage return is
  // trimmed. The line is split at its first colon, which keeps a URL whole. Keys are
  // case-sensitive. A key without a value gives an empty string, which is not the same as an
  // absent key.
  const Case cases[] = {
      {"name: \"Weekly 'Report'\"", "name", "Weekly 'Report"},
      {"name:  'quoted' ", "name", "quoted"},
      {"name: a\r\nname: b\r", "name", "b"},
      {"homepage: https://x.test/a:b", "homepage", "https://x.test/a:b"},
      {"Name: a", "name", std::nullopt},
      {"  name  :  spaced  ", "name", "spaced"},
      {"just text", "name", std::nullopt},
      {"name:", "name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(front_matter_value(c.front, c.key), c.expected) << c.front;
}

TEST(SkillMarkdown, SlugsKeepAsciiLettersDigitsAndUnderscores) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // Each run of other characters becomes one hyphen, and hyphens at the ends are cut. Ünïcode
  // turns into -n-code and then n-code. A name with nothing usable gives an empty slug, so callers
  // need another source for an id.
  const Case cases[] = {{"Data Report 2", "data-report-2"}, {"  --PDF__tools!! ", "pdf__tools"},
                        {"周报 Weekly", "weekly"},         {"周报", ""},
                        {"a-b--c", "a-b-c"},               {"Ünïcode", "n-code"}};
  for (const Case& c : cases) EXPECT_EQ(skills::manifest::slug_of(c.name), c.slug) << c.name;
}

// Fixture for whole SKILL.md packages. Tests rewrite the two files between calls of parse(), which
// reads them afresh each time.
class SkillMarkdownFiles : public ::testing::Test {
 protected:
  Result<skills::manifest::InstructionSkillManifest> parse(bool is_zh = false) {
    // The path of _meta.json is passed whether or not the file exists, as its absence is a normal
    // case.
    return skills::manifest::parse_skill_md(dir_.path() / "SKILL.md", dir_.path() / "_meta.json", is_zh);
  }
  TempDir dir_;
};

TEST_F(SkillMarkdownFiles, IdVersionAndMetadataComeFromMetaJsonWhenPresent) {
  write_file(dir_.path() / "SKILL.md", "---\nname: PDF Tools\ndescription: d\nmetadata: fm\n---\n\n  Steps  \n");
  // The uneven spacing and the line break are there to show that the metadata is the file's text,
  // byte for byte, and not JSON written out again.
  const std::string meta = "{ \"slug\": \"pdf-tools\",\n  \"version\": \"1.2.0\" }";
  write_file(dir_.path() / "_meta.json", meta);
  auto parsed = parse();
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->id, "skill_pdf-tools");
  EXPECT_EQ(parsed->version, "1.2.0");
  EXPECT_EQ(parsed->metadata, meta);
  // The body is trimmed at both ends, which goes further than split_front_matter, where the final
  // newline is kept.
  EXPECT_EQ(parsed->instruction_content, "Steps");

  // Not JSON: no slug or version, but the text is still the metadata.
  write_file(dir_.path() / "_meta.json", "not json");
  parsed = parse();
  ASSERT_TRUE(parsed.ok());
  // PDF Tools gives the slug pdf-tools, so the id equals the one that came from _meta.json before.
  EXPECT_EQ(parsed->id, "skill_pdf-tools");  // from the name this time
  EXPECT_FALSE(parsed->version.has_value());
  EXPECT_EQ(parsed->metadata, "not json");

  // No _meta.json: the front matter's metadata; a non-string slug is ignored.
  std::filesystem::remove(dir_.path() / "_meta.json");
  parsed = parse();
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->metadata, "fm");
  // Valid JSON with numbers where strings are expected. Both are treated as absent: the id falls
  // back to the name and the version stays empty.
  write_file(dir_.path() / "_meta.json", R"({"slug": 5, "version": 2})");
  parsed = parse();
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, "skill_pdf-tools");
  EXPECT_FALSE(parsed->version.has_value());
}

TEST_F(SkillMarkdownFiles, MissingKeysAndUnusableNames) {
  // With Windows line ends the front matter is not recognised at all, so name is reported missing
  // although the text contains it.
  write_file(dir_.path() / "SKILL.md", "---\r\nname: a\r\ndescription: b\r\n---\r\nBody");
  auto parsed = parse();
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "SKILL.md frontmatter is missing name.");
  write_file(dir_.path() / "SKILL.md", "---\nname: a\n---\nBody");
  // Passing true selects the Chinese text. name is present this time, so the check gets as far as
  // description.
  parsed = parse(true);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "SKILL.md frontmatter 缺少 description");

  // Empty values pass; a name without ASCII letters gets a random id.
  write_file(dir_.path() / "SKILL.md", "---\nname: 周报\ndescription:\n---\n");
  parsed = parse();
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->id.rfind("skill_instruction_", 0), 0u);
  EXPECT_EQ(parsed->id.size(), std::string("skill_instruction_").size() + 36);
  // The random part is drawn on each parse, so reading the same file twice gives two ids. Code
  // that needs a stable id has to keep the one from its first parse.
  EXPECT_NE(parse()->id, parsed->id);
}

}  // namespace
