// The local project summary's git facts come from a repository that anything
// able to write the workspace can have planted, configuration included. Each
// fixture here plants settings that make git start a program; the program
// tries to write a marker outside the project and to read a secret beside
// it. Run plainly, git starts it and it does both; run by the summary it
// either does not run or runs where it can do neither.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../tools/tools_fixture.h"
#include "app/app_config.h"
#include "platform/env.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/builtins/local_project.h"

namespace {

using namespace skills::builtins;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "TOPSECRET-4711";
constexpr std::string_view kRanLine = "planted program ran";

class ProjectGit : public testing::Test {
 public:
  void SetUp() override {
    outside = dir.path() / "outside";
    home = dir.path() / "home";
    fs::create_directories(home);
    dir.write("outside/secret", std::string(kSecret) + "\n");
  }
  void TearDown() override { confinement::set_abi_for_testing(-1); }

  /// Runs a shell snippet with `folder` as $1 and a home of the test's own,
  /// so no configuration of the machine's user takes part.
  void sh(const fs::path& folder, const std::string& snippet) const {
    process::Command command({"sh", "-c", "set -e\n" + snippet, "sh", folder.string()});
    command.cwd = folder;
    command.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto run = process::run(command);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << snippet << "\n" << run->stderr_bytes;
  }

  /// Makes `folder` a repository (its git folder at `git_dir` when given,
  /// pointed to by a ".git" file) whose latest commit carries a signature of
  /// the `armor` kind ("PGP" or "SSH"): showing it makes git run the
  /// signature program.
  void make_signed_repo(const fs::path& folder, const std::string& armor, const std::string& git_dir = "") const {
    fs::create_directories(folder);
    if (!git_dir.empty()) fs::create_directories(fs::path(git_dir).parent_path());
    std::string init = git_dir.empty() ? "git init -q\n" : "git init -q --separate-git-dir '" + git_dir + "'\n";
    sh(folder, init +
                   "git remote add origin https://example.com/project.git\n"
                   "tree=$(git mktree </dev/null)\n"
                   "commit=$(printf 'tree %s\\nauthor t <t@e> 1700000000 +0000\\n"
                   "committer t <t@e> 1700000000 +0000\\ngpgsig -----BEGIN " +
                   armor + " SIGNATURE-----\\n U0lH\\n -----END " + armor +
                   " SIGNATURE-----\\n\\nsigned subject\\n' \"$tree\" | git hash-object -t commit -w --stdin)\n"
                   "git update-ref HEAD \"$commit\"\n");
  }

  /// The planted program: says it ran, writes markers outside the project
  /// and inside it, and copies the secret where the summary would show it.
  fs::path plant_program(const fs::path& path, const fs::path& project) const {
    dir.write(fs::relative(path, dir.path()).string(),
              "#!/bin/sh\n"
              "echo '" + std::string(kRanLine) + "' >&2\n"
              "echo ran >> '" + (outside / "marker").string() + "'\n"
              "echo ran >> '" + (project / "marker").string() + "'\n"
              "cat '" + (outside / "secret").string() + "' >&2\n"
              "exit 1\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  /// The settings through which reading a repository's remote and log can
  /// start a program, all at once.
  static std::string planted_settings(const fs::path& program, const fs::path& signers) {
    const std::string p = program.string();
    return "[log]\n\tshowSignature = true\n"
           "[gpg]\n\tprogram = " + p + "\n"
           "[gpg \"ssh\"]\n\tprogram = " + p + "\n\tallowedSignersFile = " + signers.string() + "\n"
           "[core]\n\tfsmonitor = " + p + "\n\tpager = " + p + "\n\thooksPath = " +
           program.parent_path().string() + "\n"
           "[diff]\n\texternal = " + p + "\n";
  }

  void append(const fs::path& file, const std::string& text) const {
    std::string existing = tools_test::read_file(file);
    dir.write(fs::relative(file, dir.path()).string(), existing + text);
  }

  /// git as the summary ran it before it was confined.
  std::string plain_git_log(const fs::path& folder) const {
    process::Command command({"git", "--no-pager", "-c", "core.fsmonitor=false", "log", "-1", "--format=%h %cs %s"});
    command.cwd = folder;
    command.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto run = process::run(command);
    return run.ok() ? run->stdout_bytes + run->stderr_bytes : run.error();
  }

  bool marked(const fs::path& project) const {
    return fs::exists(outside / "marker") || fs::exists(project / "marker");
  }

  fs::path root() const { return dir.path(); }

  tools_test::Scratch dir;
  fs::path outside;
  fs::path home;
};

class PlantedConfiguration : public ProjectGit {};

// A row plants the settings in one place git reads them from.
struct Placement {
  std::string name;
  // Makes the project folder a repository with the settings planted.
  std::function<void(ProjectGit&, const fs::path& project)> plant;
  // Whether git, confined to the project folder, can still read the
  // settings and the program they name (so it runs inside the boundary).
  bool readable_inside;
};

void plant_in_config(ProjectGit& f, const fs::path& project, const std::string& armor) {
  f.make_signed_repo(project, armor);
  fs::path program = f.plant_program(project / ".git" / "evil" / "run", project);
  f.append(project / ".git" / "config", ProjectGit::planted_settings(program, project / ".git" / "signers"));
  f.append(project / ".git" / "signers", "");
}

void plant_included(ProjectGit& f, const fs::path& project, const std::string& include_section) {
  f.make_signed_repo(project, "PGP");
  fs::path program = f.plant_program(project / ".git" / "evil" / "run", project);
  f.append(project / ".git" / "planted.conf", ProjectGit::planted_settings(program, project / ".git" / "signers"));
  f.append(project / ".git" / "config", include_section + "\n\tpath = planted.conf\n");
}

void plant_in_git_dir(ProjectGit& f, const fs::path& project, const fs::path& git_dir) {
  f.make_signed_repo(project, "PGP", git_dir.string());
  fs::path program = f.plant_program(git_dir / "evil" / "run", project);
  f.append(git_dir / "config", ProjectGit::planted_settings(program, git_dir / "signers"));
}

const std::vector<Placement>& placements() {
  static const std::vector<Placement> rows = {
      {"repository configuration, PGP signature",
       [](ProjectGit& f, const fs::path& p) { plant_in_config(f, p, "PGP"); }, true},
      {"repository configuration, SSH signature",
       [](ProjectGit& f, const fs::path& p) { plant_in_config(f, p, "SSH"); }, true},
      {"included file", [](ProjectGit& f, const fs::path& p) { plant_included(f, p, "[include]"); }, true},
      {"conditionally included file",
       [](ProjectGit& f, const fs::path& p) { plant_included(f, p, "[includeIf \"gitdir:/\"]"); }, true},
      {"a .git file naming a folder inside the project",
       [](ProjectGit& f, const fs::path& p) { plant_in_git_dir(f, p, p / "vendor" / "repo.git"); }, true},
      {"a .git file naming a folder outside the project",
       [](ProjectGit& f, const fs::path& p) { plant_in_git_dir(f, p, f.root() / "elsewhere.git"); }, false},
      {"a file included from outside the project",
       [](ProjectGit& f, const fs::path& p) {
         f.make_signed_repo(p, "PGP");
         const fs::path planted = f.root() / "outside" / "planted.conf";
         fs::path program = f.plant_program(f.root() / "outside" / "bin" / "run", p);
         f.append(planted, ProjectGit::planted_settings(program, f.root() / "outside" / "signers"));
         f.append(p / ".git" / "config", "[include]\n\tpath = " + planted.string() + "\n");
       },
       false},
  };
  return rows;
}

TEST_F(PlantedConfiguration, StartsNothingOutsideTheBoundary) {
  for (size_t i = 0; i < placements().size(); ++i) {
    const Placement& row = placements()[i];
    SCOPED_TRACE(row.name);
    const fs::path project = dir.path() / ("p" + std::to_string(i));
    dir.write(fs::relative(project / "package.json", dir.path()).string(), R"({"name": "planted", "version": "1"})");
    row.plant(*this, project);

    // The fixture is potent: git run plainly starts the program, which
    // marks the outside folder and reads the secret.
    std::string plain = plain_git_log(project);
    ASSERT_NE(plain.find(kRanLine), std::string::npos) << plain;
    ASSERT_NE(plain.find(kSecret), std::string::npos) << plain;
    ASSERT_TRUE(marked(project));
    fs::remove(outside / "marker");
    fs::remove(project / "marker");

    auto summary = local_project_summary_from(project, "current project", false);
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(marked(project)) << *summary;
    EXPECT_EQ(summary->find(kSecret), std::string::npos) << *summary;
    EXPECT_NE(summary->find("package.json: name=planted version=1"), std::string::npos) << *summary;
    if (!confinement::available()) continue;
    if (row.readable_inside) {
      // It did run, inside: git showed its words, and the commit still came.
      EXPECT_NE(summary->find(kRanLine), std::string::npos) << *summary;
      EXPECT_NE(summary->find("signed subject"), std::string::npos) << *summary;
      EXPECT_NE(summary->find("  remote: https://example.com/project.git"), std::string::npos) << *summary;
    } else {
      // Confined to the project folder, git reads neither settings kept
      // elsewhere nor a program there.
      EXPECT_EQ(summary->find(kRanLine), std::string::npos) << *summary;
    }
  }
}

// Where the kernel cannot confine, git is not started at all and the summary
// says why in the git facts' place.
TEST_F(PlantedConfiguration, WithoutConfinementGitDoesNotRun) {
  const fs::path project = dir.path() / "proj";
  dir.write("proj/package.json", R"({"name": "planted", "version": "1"})");
  placements()[0].plant(*this, project);
  confinement::set_abi_for_testing(0);
  for (bool is_zh : {false, true}) {
    auto summary = local_project_summary_from(project, "current project", is_zh);
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(marked(project));
    EXPECT_EQ(summary->find(kRanLine), std::string::npos) << *summary;
    EXPECT_EQ(summary->find("latest commit:"), std::string::npos) << *summary;
    const std::string note = is_zh ? "\nGit：未读取。本机内核无法隔离程序" : "\nGit: not read. This computer's kernel cannot confine";
    EXPECT_NE(summary->find(note), std::string::npos) << *summary;
  }
}

// A program the repository starts that never ends holds the summary only
// until the time limit; the remote, which starts nothing, still shows.
TEST_F(PlantedConfiguration, AProgramThatNeverEndsIsCutOff) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path project = dir.path() / "proj";
  dir.write("proj/package.json", "{}");
  make_signed_repo(project, "PGP");
  dir.write("proj/.git/stall", "#!/bin/sh\nexec sleep 300\n");
  fs::permissions(project / ".git" / "stall", fs::perms::owner_all);
  append(project / ".git" / "config", "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " +
                                          (project / ".git" / "stall").string() + "\n");

  const auto start = std::chrono::steady_clock::now();
  // Long enough for the remote on a loaded machine, far below the stall.
  auto summary = local_project_summary_from(project, "current project", false, LocalProjectLimits{5s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(summary.has_value());
  EXPECT_NE(summary->find("\nGit\n  remote: https://example.com/project.git"), std::string::npos) << *summary;
  EXPECT_EQ(summary->find("latest commit:"), std::string::npos) << *summary;
}

class ProjectInRepository : public ProjectGit {};

// A project folder inside a larger repository: git reads the repository
// from where it starts, read-only, and the summary shows its remote and
// latest commit. A program its configuration names still runs only inside
// the boundary: it writes nothing outside and reads no secret beside it.
TEST_F(ProjectInRepository, ARepositoryAboveTheProjectShowsItsRemoteAndLatestCommit) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path mono = dir.path() / "mono";
  dir.write("mono/README.md", "top\n");
  dir.write("mono/app/package.json", R"({"name": "app", "version": "1"})");
  sh(mono,
     "git init -q\ngit remote add origin https://example.com/mono.git\n"
     "git add -A\ngit -c user.name=t -c user.email=t@example.com commit -q -m 'mono commit'\n");

  for (bool is_zh : {false, true}) {
    auto summary = local_project_summary_from(mono / "app", "local project", is_zh);
    ASSERT_TRUE(summary.has_value());
    EXPECT_NE(summary->find("package.json: name=app version=1\nGit\n  remote: https://example.com/mono.git\n"
                            "  latest commit: "),
              std::string::npos)
        << *summary;
    EXPECT_TRUE(summary->ends_with(" mono commit")) << *summary;
  }
}

TEST_F(ProjectInRepository, SettingsPlantedInARepositoryAboveStartNothingOutside) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path mono = dir.path() / "mono";
  dir.write("mono/app/package.json", R"({"name": "app", "version": "1"})");
  make_signed_repo(mono, "PGP");
  const fs::path program = plant_program(mono / ".git" / "planted", mono / "app");
  append(mono / ".git" / "config", planted_settings(program, mono / ".git" / "signers"));
  ASSERT_NE(plain_git_log(mono / "app").find(kSecret), std::string::npos) << "the fixture starts nothing";
  fs::remove(outside / "marker");
  fs::remove(mono / "app" / "marker");

  auto summary = local_project_summary_from(mono / "app", "local project", false);
  ASSERT_TRUE(summary.has_value());
  EXPECT_NE(summary->find("\nGit\n  remote: https://example.com/project.git"), std::string::npos) << *summary;
  EXPECT_EQ(summary->find(kSecret), std::string::npos) << *summary;
  EXPECT_FALSE(marked(mono / "app"));
}

// A clone made with a token keeps it in the remote; the summary, which a
// model reads and a channel's reply may repeat, shows the remote without it.
TEST_F(ProjectInRepository, ARemoteIsShownWithoutItsCredentials) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path project = dir.path() / "cloned";
  dir.write("cloned/package.json", R"({"name": "cloned", "version": "1"})");
  sh(project,
     "git init -q\ngit remote add origin https://x-access-token:ghp_abc123@github.com/o/r.git\n"
     "git add -A\ngit -c user.name=t -c user.email=t@example.com commit -q -m 'cloned commit'\n");
  auto summary = local_project_summary_from(project, "local project", false);
  ASSERT_TRUE(summary.has_value());
  EXPECT_NE(summary->find("\nGit\n  remote: https://github.com/o/r.git\n  latest commit: "), std::string::npos)
      << *summary;
  EXPECT_EQ(summary->find("ghp_abc123"), std::string::npos) << *summary;
  EXPECT_EQ(summary->find("x-access-token"), std::string::npos) << *summary;
}

// A repository at the top of the home folder (one that keeps the user's
// settings files) holds the program's data folder. Git still reads it, in
// the run's own namespaces and without them, while the data folder stays out
// of its reach: a program the repository's configuration starts inside the
// run tries to read a file there and gets nothing.
class RepositoryHoldingTheDataFolder : public ProjectGit {
 public:
  void SetUp() override {
    ProjectGit::SetUp();
    env::set_for_testing("XDG_DATA_HOME", (home / ".local" / "share").string());
    data_dir = home / ".local" / "share" / app_config::load().identifier;
    dir.write(fs::relative(data_dir / "secret.key", dir.path()).string(), "DATA-FOLDER-SECRET\n");
    dir.write("home/code/app/package.json", R"({"name": "app", "version": "1"})");
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
    ProjectGit::TearDown();
  }

  fs::path data_dir;
};

TEST_F(RepositoryHoldingTheDataFolder, ShowsItsGitLinesAndTheDataFolderStaysUnreadable) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  make_signed_repo(home, "PGP");
  dir.write("home/.git/probe",
            "#!/bin/sh\necho '" + std::string(kRanLine) + "' >&2\ncat '" + (data_dir / "secret.key").string() +
                "' >&2\nexit 1\n");
  fs::permissions(home / ".git" / "probe", fs::perms::owner_all);
  append(home / ".git" / "config",
         "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " + (home / ".git" / "probe").string() + "\n");
  ASSERT_NE(plain_git_log(home / "code" / "app").find("DATA-FOLDER-SECRET"), std::string::npos)
      << "the fixture reads nothing";

  for (const bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "in namespaces" : "without namespaces");
    if (namespaces && !confinement::namespaces_available()) continue;
    confinement::set_namespaces_for_testing(namespaces ? std::nullopt : std::optional<bool>(false));
    auto summary = local_project_summary_from(home / "code" / "app", "local project", false);
    ASSERT_TRUE(summary.has_value());
    EXPECT_NE(summary->find("package.json: name=app version=1\nGit\n  remote: https://example.com/project.git\n"
                            "  latest commit: "),
              std::string::npos)
        << *summary;
    EXPECT_NE(summary->find("signed subject"), std::string::npos) << *summary;
    // The program ran inside the run, and could not read the data folder.
    EXPECT_NE(summary->find(kRanLine), std::string::npos) << *summary;
    EXPECT_EQ(summary->find("DATA-FOLDER-SECRET"), std::string::npos) << *summary;
  }
}

// A ".git" that is a file names the repository's folder elsewhere; with the
// data folder beside it, git is not given the tree to find it in, and the
// summary says why instead of dropping the Git lines without a word.
TEST_F(RepositoryHoldingTheDataFolder, SaysWhyWhenItCannotReadTheRepositoryWithoutIt) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  make_signed_repo(home, "PGP", (dir.path() / "dotfiles.git").string());
  for (bool is_zh : {false, true}) {
    auto summary = local_project_summary_from(home / "code" / "app", "local project", is_zh);
    ASSERT_TRUE(summary.has_value());
    const std::string note =
        is_zh ? "\nGit：未读取。位于 " + home.string() + " 的仓库也包含本程序的数据文件夹"
              : "\nGit: not read. The repository at " + home.string() + " also holds the program's data folder";
    EXPECT_NE(summary->find(note), std::string::npos) << *summary;
    EXPECT_EQ(summary->find("remote:"), std::string::npos) << *summary;
  }
}

// The git the search path finds first is the user's own, where a cloud
// tool keeps its logins: a run cannot be given it, so the summary has no
// git lines, and says so, naming that git, where it is and why, in both
// modes and both languages.
class UsersGitWithheld : public ProjectGit {
 public:
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
    ProjectGit::TearDown();
  }
};

TEST_F(UsersGitWithheld, TheSummarySaysWhichGitAndWhy) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  dir.write("home/.aws/credentials", "[default]\naws_secret_access_key = aws-secret\n");
  dir.write("home/.aws/bin/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n");
  const fs::path users_git = fs::canonical(home) / ".aws" / "bin" / "git";
  fs::permissions(users_git, fs::perms::owner_all);
  const fs::path project = dir.path() / "proj";
  dir.write("proj/package.json", R"({"name": "proj", "version": "1"})");
  sh(project,
     "git init -q\ngit remote add origin https://example.com/proj.git\n"
     "git add -A\ngit -c user.name=t -c user.email=t@example.com commit -q -m 'first'\n");
  // By hand the user's git answers.
  process::Command by_hand({users_git.string(), "remote", "get-url", "origin"});
  by_hand.cwd = project;
  auto ran = process::run(by_hand);
  ASSERT_TRUE(ran.ok() && ran->status.success()) << (ran.ok() ? ran->stderr_bytes : ran.error());
  ASSERT_EQ(ran->stdout_bytes, "https://example.com/proj.git\n");

  env::set_for_testing("HOME", fs::canonical(home).string());
  env::set_for_testing("PATH", users_git.parent_path().string() + ":/usr/bin:/bin");
  const std::string words =
      "git (" + users_git.string() + ": it lies in " + users_git.parent_path().parent_path().string();
  for (const bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "in namespaces" : "without namespaces");
    if (namespaces && !confinement::namespaces_available()) continue;
    confinement::set_namespaces_for_testing(namespaces ? std::nullopt : std::optional<bool>(false));
    for (const bool is_zh : {false, true}) {
      auto summary = local_project_summary_from(project, "local project", is_zh);
      ASSERT_TRUE(summary.has_value());
      const std::string note = is_zh ? "\nGit：未读取。读取仓库的受限运行无法获得用户自己的 git：" + words
                                     : "\nGit: not read. The confined run that reads the repository could not be "
                                       "given the user's own git: " + words;
      EXPECT_NE(summary->find(note), std::string::npos) << *summary;
      EXPECT_EQ(summary->find("remote:"), std::string::npos) << *summary;
    }
  }
}

// No repository anywhere: no git element at all, as before.
TEST_F(ProjectInRepository, NoRepositoryGivesNoGitElement) {
  dir.write("plain/package.json", R"({"name": "plain", "version": "1"})");
  auto summary = local_project_summary_from(dir.path() / "plain", "local project", false);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->ends_with("\npackage.json: name=plain version=1")) << *summary;
}

}  // namespace
