// Installing from a ZIP: entry names that would escape, manifest discovery,
// the size limits, and the temporary folder that never outlives the install.
#include <gtest/gtest.h>

#include <string>

#include "package_files.h"
#include "skills/install_zip.h"
#include "skills/zip_extract.h"
#include "state_fixture.h"
#include "zip_builder.h"

namespace {

using catalogue_test::make_zip;
using catalogue_test::read_file;
using catalogue_test::script_manifest;
using catalogue_test::write_file;
using catalogue_test::ZipEntry;

/// A script-skill package's entries under `prefix`.
std::vector<ZipEntry> package_entries(const std::string& prefix, const std::string& name) {
  // The prefix is put in front of both names unchanged, so it has to end in a slash to act as a
  // folder.
  return {{prefix + "skill.json", script_manifest("s_" + name, name).dump()}, {prefix + "run.js", "x"}};
}

// Lets a test write an archive as a sum of lists. A bare braced list can't be an operand of +,
// which is why the calls spell out std::vector<ZipEntry>. The left list is taken by value and
// extended, so the caller's list stays as it was.
std::vector<ZipEntry> operator+(std::vector<ZipEntry> a, const std::vector<ZipEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ZipEntryNames, OnlyNamesThatStayInsideAreSafe) {
  struct Case {
    std::string name;
    bool unsafe;
  };
  // What counts is whether the depth ever falls below the start. a/b/../../c goes 1, 2, 1, 0, 1
  // and is fine, while a/../../x goes 1, 0, -1 and is unsafe, whatever follows. Absolute names are
  // refused outright. The name with a NUL byte needs its explicit length of 3, or the string would
  // end after the a.
  const Case cases[] = {
      {"a/b.txt", false},      {"a/../b.txt", false},  {"./a//b/", false},     {"a/b/../../c", false},
      {"../x", true},          {"a/../../x", true},    {"/etc/x", true},       {"..", true},
      {std::string("a\0b", 3), true}, {"..\\x", false},  // a backslash is an ordinary byte here
  };
  for (const Case& c : cases) EXPECT_EQ(skills::install::is_unsafe_entry_name(c.name), c.unsafe) << c.name;
}

// Fixture with two ways in: install() goes through the dialog and the command, while
// install_bytes() calls the installer with limits of the test's choice. Both work below
// data_dir(), so temp_is_empty() can check after either one that nothing was left behind.
class InstallFromZip : public catalogue_test::StateTest {
 protected:
  Result<json> install(const std::string& bytes) {
    // The name is the same on every call, so a loop overwrites its last archive, and
    // failed_prefix() can rebuild the path that the error will quote.
    const auto file = data_dir() / "upload.zip";
    write_file(file, bytes);
    shell_->script_files({file.string()});
    return invoke("install_external_skill_from_zip");
  }

  /// Runs the ZIP installation directly, with its limits.
  Status install_bytes(const std::string& bytes, const skills::install::ZipLimits& limits) {
    return with_db([&](sqlite::Connection& db) {
      // pkg.zip is only the label that errors quote. No file of that name is read, since the bytes
      // are handed over directly.
      return skills::install::install_zip_bytes(db, data_dir(), bytes, "pkg.zip", false, limits);
    });
  }

  bool temp_is_empty() {
    const auto tmp = data_dir() / "tmp";
    // A tmp folder that was never created counts as empty. It has to be tested first, because
    // is_empty throws on a path that does not exist.
    return !std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp);
  }

  std::string failed_prefix() const { return "Failed to install " + (data_dir() / "upload.zip").string() + ": "; }
};

TEST_F(InstallFromZip, CancelAnswersNullAndTheDialogAsksForZipFiles) {
  shell_->script_files({});
  auto answer = invoke("install_external_skill_from_zip");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  auto requests = shell_->dialog_requests();
  // The size is asserted before the element is read, so a missing request fails the test and does
  // not index past the end.
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Skill ZIP");
  EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"zip"}));
}

TEST_F(InstallFromZip, InstallsOnlyTheFolderThatHoldsTheManifest) {
  // The manifest lies three folders deep at a/b/pkg/, and that folder alone is the package.
  // README.md and a/../top.txt, which resolves to top.txt, sit above it and are unpacked without
  // harm to the install. The copy of the manifest's name under __MACOSX must not count as a second
  // manifest.
  auto entries = std::vector<ZipEntry>{{"README.md", "outside the package"}, catalogue_test::folder_entry("a/")} +
                 package_entries("a/b/pkg/", "deep_skill") +
                 std::vector<ZipEntry>{{"a/b/pkg/lib/util.js", "y"}, {"a/../top.txt", "normalised name"},
                                       catalogue_test::link_entry("a/b/pkg/link", "/etc/passwd"),
                                       {"__MACOSX/a/b/pkg/._skill.json", "resource fork"}};
  auto answer = install(make_zip(entries));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(names(*answer), (std::vector<std::string>{"deep_skill"}));
  const auto target = skills_root() / "deep_skill";
  EXPECT_TRUE(std::filesystem::exists(target / "lib" / "util.js"));
  EXPECT_FALSE(std::filesystem::exists(target / "README.md"));
  // A link entry arrives as a plain file holding its target, never as a link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target / "link")));
  EXPECT_EQ(read_file(target / "link"), "/etc/passwd");
  EXPECT_TRUE(temp_is_empty());
}

// A downloaded package carries no repository into the skills folder (which
// may lie in a workspace, where the user's git would run its hooks): its
// .git, in any spelling, and a folder git takes for a git folder stay out.
TEST_F(InstallFromZip, APackageIsInstalledWithoutItsGitFolders) {
  // store has an ordinary name and is recognised by its contents, HEAD and commondir. lib holds
  // both a .GIT folder and util.js, to show that only the git folder is dropped and not its
  // parent.
  auto entries = package_entries("pkg/", "git_skill") +
                 std::vector<ZipEntry>{{"pkg/.git/HEAD", "ref: refs/heads/main\n"},
                                       {"pkg/.git/hooks/post-checkout", "#!/bin/sh\ntouch planted\n"},
                                       {"pkg/lib/.GIT/config", "[core]\n\tfsmonitor = touch planted\n"},
                                       {"pkg/store/HEAD", "ref: refs/heads/main\n"},
                                       {"pkg/store/commondir", "../../..\n"},
                                       {"pkg/lib/util.js", "y"}};
  auto answer = install(make_zip(entries));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto target = skills_root() / "git_skill";
  EXPECT_TRUE(std::filesystem::exists(target / "lib" / "util.js"));
  for (const char* left_out : {".git", "lib/.GIT", "store"}) {
    EXPECT_FALSE(std::filesystem::exists(target / left_out)) << left_out;
  }
}

TEST_F(InstallFromZip, AnEscapingEntryFailsTheWholeInstall) {
  // Three ways out: directly upwards, upwards after first going down, and an absolute path. In the
  // second the depth goes 1, 0, -1.
  for (const std::string bad : {"../evil.txt", "pkg/../../evil.txt", "/tmp/evil.txt"}) {
    // The package in front of the bad entry is complete and valid, so an installer that merely
    // skipped bad entries would succeed here.
    auto answer = install(make_zip(package_entries("pkg/", "safe_one") + std::vector<ZipEntry>{{bad, "boom"}}));
    ASSERT_FALSE(answer.ok()) << bad;
    // The prefix in the interface language, the refusal always in Chinese.
    EXPECT_EQ(answer.error(), failed_prefix() + "ZIP 包含不安全路径：" + bad);
    // Seen from a folder inside tmp, one step up is tmp and two steps up is data_dir(). These two
    // checks look in both places.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "tmp" / "evil.txt"));
    EXPECT_TRUE(temp_is_empty()) << bad;
  }
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(std::filesystem::exists(skills_root() / "safe_one"));
}

TEST_F(InstallFromZip, ExactlyOneVisibleManifestIsRequired) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string inner;
  };
  // Manifests below __MACOSX or a dot folder are not seen, so the first two archives count as
  // having none. skill.json beside SKILL.md counts as two here, unlike a picked folder, where
  // skill.json wins.
  const Case cases[] = {
      {"only inside __MACOSX", package_entries("__MACOSX/pkg/", "m"), "ZIP 中没有找到 skill.json 或 SKILL.md"},
      {"only inside a dot folder", package_entries("pkg/.hidden/", "h"), "ZIP 中没有找到 skill.json 或 SKILL.md"},
      {"both manifests in one package",
       package_entries("pkg/", "both") + std::vector<ZipEntry>{{"pkg/SKILL.md", "---\nname: b\ndescription: d\n---\n"}},
       "ZIP 中包含多个技能 manifest，请一次安装一个技能包"},
      {"two packages", package_entries("one/", "one") + package_entries("two/", "two"),
       "ZIP 中包含多个技能 manifest，请一次安装一个技能包"},
  };
  for (const Case& c : cases) {
    auto answer = install(make_zip(c.entries));
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.error(), failed_prefix() + c.inner) << c.what;
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(InstallFromZip, DamagedArchivesFailWithTheReadersText) {
  auto not_zip = install("this is not an archive");
  ASSERT_FALSE(not_zip.ok());
  // rfind with position 0 can only match at the very start, so this is a starts-with test. The
  // size check after it makes sure that the archive reader's own text follows the prefix.
  EXPECT_EQ(not_zip.error().rfind(failed_prefix(), 0), 0u) << not_zip.error();
  EXPECT_GT(not_zip.error().size(), failed_prefix().size());

  // A flipped byte in an uncompressed entry breaks its checksum.
  std::string zip = make_zip(package_entries("pkg/", "crc") + std::vector<ZipEntry>{{"pkg/data.txt", "ABCDEFGHIJ"}},
                             true);
  // Works because the entry is stored uncompressed, so its text appears literally in the archive.
  // Changing A to Z keeps every length and offset valid and leaves the checksum as the only thing
  // that no longer fits.
  zip[zip.find("ABCDEFGHIJ")] = 'Z';
  auto broken = install(zip);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("CRC"), std::string::npos) << broken.error();
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(InstallFromZip, SizeLimitsOnTheArchiveAndOnWhatItUnpacksTo) {
  // 100,000 zero bytes compress to very little, which gives a small archive with a large content.
  const std::string zip = make_zip(package_entries("pkg/", "sized") +
                                   std::vector<ZipEntry>{{"pkg/zeros.bin", std::string(100'000, '\0')}});
  // The limit equals the archive's own size, so together with one_less it pins the boundary:
  // size() is accepted and size() - 1 is refused.
  skills::install::ZipLimits exact{zip.size(), skills::install::kMaxExtractedBytes};
  skills::install::ZipLimits one_less{zip.size() - 1, skills::install::kMaxExtractedBytes};
  auto refused = install_bytes(zip, one_less);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Skill ZIP exceeds the 50 MB limit.");
  // Has to be checked before the later installs, which may create tmp. From then on only
  // temp_is_empty() can be asked.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "tmp"));  // nothing written

  // A small archive that unpacks to more than allowed is stopped mid-way.
  skills::install::ZipLimits unpack{zip.size(), 50'000};
  auto bomb = install_bytes(zip, unpack);
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error(), "Failed to install pkg.zip: The skill ZIP unpacks to more than the 256 MB limit.");
  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(count(), 0);

  // The same bytes now install. Both refusals therefore came from the limits, and neither left a
  // folder behind that would block this attempt.
  auto accepted = install_bytes(zip, exact);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(count(), 1);
}

}  // namespace
