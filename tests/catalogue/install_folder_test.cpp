// Installing from a picked folder: where the copy goes, what is copied, and
// the refusals that keep one package from overwriting another.
#include <gtest/gtest.h>

#include <string>

#include "package_files.h"
#include "skills/builtin_sync.h"
#include "state_fixture.h"

namespace {

using catalogue_test::read_file;
using catalogue_test::script_manifest;
using catalogue_test::write_file;
using catalogue_test::write_instruction_package;
using catalogue_test::write_script_package;

// Fixture for the folder install command. Its tests drive the real command from the scripted
// dialog answer to the files and rows left behind, and judge the outcome on both sides: count()
// and the answered list for the table, skills_root() for the disk.
class InstallFromFolder : public catalogue_test::StateTest {
 protected:
  // The command takes no folder argument. The dialog's answer has to be scripted before the
  // invoke, because that is where the command gets its path.
  Result<json> install(const std::filesystem::path& folder) {
    shell_->script_folder(folder.string());
    return invoke("install_external_skill_from_directory");
  }
  // Builds a path only and creates nothing. Source packages stay under packages/, so a file found
  // under skills_root() can only have been put there by an install.
  std::filesystem::path package(const std::string& name) const { return data_dir() / "packages" / name; }
};

TEST_F(InstallFromFolder, CancellingTheDialogAnswersNullAndChangesNothing) {
  // An empty optional plays the user closing the dialog. That is an ok answer holding null, which
  // callers can tell apart from an error.
  shell_->script_folder(std::nullopt);
  auto answer = invoke("install_external_skill_from_directory");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(std::filesystem::exists(skills_root()));
}

TEST_F(InstallFromFolder, CopiesThePackageUnderItsSkillNameAndAnswersTheList) {
  json manifest = script_manifest("s_report", "report-maker");
  manifest["entry"] = "bin/run.js";
  write_script_package(package("src"), manifest);
  write_file(package("src") / ".env.example", "dot files come along");
  write_file(package("src") / "SKILL.md", "---\nname: other\ndescription: d\n---\n");  // skill.json wins
  // The link points outside the package, so following it would pull a foreign file into the skills
  // folder.
  std::filesystem::create_symlink("/etc/passwd", package("src") / "passwd");
  // 0750 is a mode that ordinary file creation does not produce, so finding it on the copy shows
  // that the permissions were carried over with the content.
  std::filesystem::permissions(package("src") / "bin" / "run.js", std::filesystem::perms(0750));

  auto answer = install(package("src"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(names(*answer), (std::vector<std::string>{"report-maker"}));
  const auto target = skills_root() / "report-maker";
  EXPECT_EQ((*answer)[0]["installPath"], target.string());
  EXPECT_EQ((*answer)[0]["handlerType"], "command");
  EXPECT_TRUE(std::filesystem::exists(target / ".env.example"));
  EXPECT_EQ(std::filesystem::status(target / "bin" / "run.js").permissions(), std::filesystem::perms(0750));
  // exists() on the bare path would follow a link and answer for its target. Asking symlink_status
  // checks the folder entry itself, so even a dangling link would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target / "passwd")));

  // Again from the source: refused. From the installed copy: registered again.
  auto twice = install(package("src"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(),
            "Skill report-maker is already installed. To update it, delete the existing installation first.");
  // Only the rows go and the folder stays on disk. The next install therefore has its source and
  // its target in the same place, and has to register it without refusing or copying.
  exec("DELETE FROM skills");
  auto again = install(target);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(names(*again), (std::vector<std::string>{"report-maker"}));
}

TEST_F(InstallFromFolder, InstructionPackagesInstallUnderTheirIdWithoutSkillPrefixes) {
  write_file(package("md") / "SKILL.md", "---\nname: Demo\ndescription: Shows things\n---\nDo it.");
  // The slug skill_demo shows that id and folder are built differently. The id puts skill_ in
  // front of the slug and becomes skill_skill_demo, while the folder name drops both prefixes and
  // is just demo.
  write_file(package("md") / "_meta.json", R"({"slug": "skill_demo", "version": "3.1.0"})");
  auto answer = install(package("md"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(std::filesystem::exists(skills_root() / "demo" / "SKILL.md"));
  EXPECT_EQ((*answer)[0]["id"], "skill_skill_demo");
  EXPECT_EQ((*answer)[0]["version"], "3.1.0");
  EXPECT_EQ((*answer)[0]["instructionContent"], "Do it.");

  write_file(package("dotted") / "SKILL.md", "---\nname: x\ndescription: d\n---\n");
  // The dot in v1.2 is outside the permitted characters, so the slug is refused and not cleaned
  // up.
  write_file(package("dotted") / "_meta.json", R"({"slug": "v1.2"})");
  auto refused = install(package("dotted"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Skill id can only contain letters, numbers, underscores, or hyphens.");
}

TEST_F(InstallFromFolder, RefusalsBeforeAnythingIsCopied) {
  // The expected texts below are the English ones, so the language is pinned first.
  set_ui_language("en");
  write_file(data_dir() / "a_file", "x");
  std::filesystem::create_directories(package("empty"));
  json bad = script_manifest("s", "s");
  bad["entry"] = "../outside.js";
  write_script_package(package("bad"), bad);
  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::string expected;
  };
  // Each folder fails at a later point than the one before: it can't be read, it is no folder, it
  // holds no manifest, or its manifest breaks a rule.
  const Case cases[] = {
      {"missing folder", data_dir() / "nope",
       "Could not read skill directory: No such file or directory (os error 2)"},
      {"a file", data_dir() / "a_file", "Please choose a skill folder."},
      {"no manifest", package("empty"), "The selected directory does not contain skill.json or SKILL.md."},
      {"bad manifest", package("bad"), "Skill s entry must be a relative path inside the package."},
  };
  for (const Case& c : cases) {
    auto answer = install(c.folder);
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.error(), c.expected) << c.what;
  }
  EXPECT_EQ(count(), 0);
  // The bad manifest is named s, so this is the folder its copy would have used.
  EXPECT_FALSE(std::filesystem::exists(skills_root() / "s"));
}

TEST_F(InstallFromFolder, ANameHeldByAnotherRowInstallsTheFolderButWritesNoRow) {
  // The built-in rows must exist first, since the point is a name that is already taken when the
  // package arrives.
  with_db([](sqlite::Connection& db) { ASSERT_TRUE(skills::sync_builtin_skills(db).ok()); });
  write_script_package(package("weather"), script_manifest("my_weather", "weather"));
  auto answer = install(package("weather"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // 15 rows in total and 15 built-in ones together mean that the package neither added a row nor
  // replaced one, although its folder was copied.
  EXPECT_EQ(answer->size(), 15u);
  EXPECT_TRUE(std::filesystem::exists(skills_root() / "weather" / "skill.json"));
  EXPECT_EQ(count("handler_type = 'builtin'"), 15);
}

TEST_F(InstallFromFolder, AnEntryThatIsALinkLeavesTheCopyUnregistered) {
  json manifest = script_manifest("s_link", "linked");
  manifest["entry"] = "main.js";
  write_file(package("link") / "skill.json", manifest.dump());
  write_file(package("link") / "real.js", "x");
  // In the source folder main.js resolves through the link to real.js. Links are not copied, so
  // the installed folder has real.js but no main.js.
  std::filesystem::create_symlink("real.js", package("link") / "main.js");
  auto answer = install(package("link"));
  ASSERT_FALSE(answer.ok());
  // The path in the error lies under skills_root(), which shows that the entry was missed in the
  // copy and not in the source.
  EXPECT_EQ(answer.error(), "Skill linked could not find entry file: " + (skills_root() / "linked" / "main.js").string());
  EXPECT_TRUE(std::filesystem::exists(skills_root() / "linked" / "real.js"));
  EXPECT_EQ(count(), 0);
  // The copy stays behind after the failure. With no row in the table it still blocks a second
  // attempt, because the folder alone counts as installed.
  auto again = install(package("link"));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("already installed"), std::string::npos) << again.error();
}

}  // namespace
