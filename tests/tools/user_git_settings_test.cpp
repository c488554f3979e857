// The user's git settings as a run is given them: the run's git, with its
// home the run's own, must list what the user's git lists by hand from
// the same files (less the includes' own paths, which name the copies),
// whatever git syntax the files use, and none of their secrets.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/user_settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class UserGitSettings : public testing::Test {
 protected:
  void SetUp() override {
    if (!process::find_program("git").ok()) GTEST_SKIP() << "no git here";
    home = fs::canonical(scratch.path()) / "home";
    repo = home / "work" / "repo";
    fs::create_directories(repo);
    env::set_for_testing("HOME", home.string());
    env::set_for_testing("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(git(fs::path("/nonexistent"), {"init", "-q"}).status.success());
  }
  void TearDown() override {
    env::clear_testing_overrides();
    std::error_code ignored;
    for (const auto& file : outside) fs::remove(file, ignored);
  }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  process::Output git(const fs::path& with_home, const std::vector<std::string>& arguments) {
    process::Command command({"git"});
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.cwd = repo;
    command.clear_env = true;
    command.env = {{"HOME", with_home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", "/usr/bin:/bin"}};
    auto ran = process::run(command);
    return ran.ok() ? ran.take_value() : process::Output{};
  }

  // What git lists in the repository with `with_home` as its home, less
  // the includes' paths.
  std::string listed(const fs::path& with_home) {
    const process::Output out = git(with_home, {"config", "--list", "--includes"});
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
    std::istringstream lines(out.stdout_bytes);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("include.path=") || line.starts_with("includeif.")) continue;
      kept += line + "\n";
    }
    return kept;
  }

  // The run's home, with the user's settings put there.
  fs::path given() {
    const fs::path run_home = home.parent_path() / ("run-" + std::to_string(++runs));
    fs::create_directories(run_home);
    confinement::Rules rules;
    auto put = skills::execution::give_user_settings(run_home, rules);
    EXPECT_TRUE(put.ok()) << put.error();
    return run_home;
  }

  support::TempDir scratch{"user-git-settings", support::Under::OutsideTmp};
  fs::path home;
  fs::path repo;
  std::vector<fs::path> outside;  // fixture files in another user's home
  int runs = 0;
};

TEST_F(UserGitSettings, TheRunsGitListsWhatTheUsersListsByHand) {
  // "~name/": this user's home from the user database, where a file can be
  // put there (as root, /root).
  const struct passwd* me = ::getpwuid(::geteuid());
  std::string tilde_user;
  if (me != nullptr && me->pw_dir != nullptr && ::access(me->pw_dir, W_OK) == 0) {
    const std::string name = ".veltrin-test-" + std::to_string(::getpid()) + ".inc";
    write(fs::path(me->pw_dir) / name, "[user]\n\tname = From Tilde User\n");
    outside.push_back(fs::path(me->pw_dir) / name);
    tilde_user = "~" + std::string(me->pw_name) + "/" + name;
  }
  struct Case {
    const char* what;
    std::string gitconfig;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the home
  };
  std::vector<Case> cases = {
      {"a value continued on the next line", "[user]\n\tname = Home \\\n User\n\temail = h@example.org\n", {}},
      {"quotes, escapes and comments",
       "[alias]\n\tx = \"!echo \\\"a;b\\\" # c\" ; comment\n\ty = a\\tb\\\\n\n[veltrin]\n\tflag\n", {}},
      {"a key on its header's line and the older subsection form",
       "[user] email = h@example.org\n[branch.Main]\n\tremote = o\n", {}},
      {"an include path continued over two lines", "[include]\n\tpath = ~/inc\\\nluded\n",
       {{"included", "[user]\n\tname = Included\n"}}},
      {"a quoted relative include with a space, including in turn",
       "[include]\n\tpath = \"conf d/first\"\n",
       {{"conf d/first", "[include]\n\tpath = second\n[user]\n\tname = First\n"},
        {"conf d/second", "[user]\n\temail = second@example.org\n"}}},
      {"includeIf on ~/ with a relative path", "[includeIf \"gitdir:~/work/\"]\n\tpath = work.inc\n",
       {{"work.inc", "[user]\n\temail = work@example.org\n"}}},
      {"includeIf that does not match", "[includeIf \"gitdir:~/elsewhere/\"]\n\tpath = other.inc\n",
       {{"other.inc", "[user]\n\temail = other@example.org\n"}}},
  };
  if (!tilde_user.empty()) {
    cases.push_back({"an include by ~name", "[include]\n\tpath = " + tilde_user + "\n", {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(home / ".gitconfig", c.gitconfig);
    for (const auto& [relative, text] : c.files) write(home / relative, text);
    const std::string by_hand = listed(home);
    ASSERT_NE(by_hand.find("core.repositoryformatversion"), std::string::npos) << by_hand;
    EXPECT_EQ(listed(given()), by_hand);
  }

  // A settings file that is a link (a dotfiles checkout): a relative
  // include is taken from where the link is, as git takes it.
  fs::remove(home / ".gitconfig");
  write(home / "dotfiles/gitconfig", "[include]\n\tpath = rel.inc\n");
  write(home / "rel.inc", "[user]\n\tname = Beside The Link\n");
  write(home / "dotfiles/rel.inc", "[user]\n\tname = Beside The File\n");
  fs::create_symlink(home / "dotfiles/gitconfig", home / ".gitconfig");
  const std::string by_hand = listed(home);
  EXPECT_NE(by_hand.find("user.name=Beside The"), std::string::npos) << by_hand;
  EXPECT_EQ(listed(given()), by_hand);
}

TEST_F(UserGitSettings, SecretsStayOutAndARefusedFileIsNotGiven) {
  write(home / ".gitconfig",
        "[credential]\n\thelper = store\n[http]\n\textraHeader = Authorization: Bearer hdr-secret\n"
        "[url \"https://u:url-secret@example.com/\"]\n\tinsteadOf = https://example.com/\n"
        "[github]\n\ttoken = \\\ntoken-secret\n[remote \"o\"]\n\turl = https://u:remote-secret@example.com/r\n"
        "[user]\n\temail = \"kept@example.org\"\n");
  const std::string by_hand = listed(home);
  for (const char* secret : {"store", "hdr-secret", "url-secret", "token-secret", "remote-secret"}) {
    EXPECT_NE(by_hand.find(secret), std::string::npos) << secret;
  }
  const std::string run = listed(given());
  for (const char* secret : {"store", "hdr-secret", "url-secret", "token-secret", "remote-secret"}) {
    EXPECT_EQ(run.find(secret), std::string::npos) << secret << "\n" << run;
  }
  EXPECT_NE(run.find("remote.o.url=https://example.com/r\n"), std::string::npos) << run;
  EXPECT_NE(run.find("user.email=kept@example.org\n"), std::string::npos) << run;

  // git refuses this file by hand; the run gets none of it, not a part.
  write(home / ".gitconfig", "[user]\n\tname = Before\n[user]\n\temail = \"open\n");
  EXPECT_FALSE(git(home, {"config", "--list"}).status.success());
  EXPECT_EQ(listed(given()).find("Before"), std::string::npos);
}

}  // namespace
