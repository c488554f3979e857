// What a search path gives a run: the folders where the user's own
// programs are installed, found by following the path and the programs'
// links, and never a folder that holds the home or a secret.
#include "sandbox/user_programs.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<fs::path> kSystem = {"/usr", "/bin", "/lib", "/opt"};

class UserPrograms : public testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(scratch.path()) / "home";
    fs::create_directories(home);
    env::set_for_testing("HOME", home.string());
  }
  void TearDown() override { env::set_for_testing("HOME", std::nullopt); }

  fs::path program(const std::string& relative) {
    const fs::path file = scratch.write(relative, "#!/bin/sh\necho hi\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  void link(const std::string& relative, const fs::path& target) {
    const fs::path at = scratch.path() / relative;
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }
  fs::path at(const std::string& relative) const { return fs::canonical(scratch.path()) / relative; }

  support::TempDir scratch{"user-programs", support::Under::OutsideTmp};
  fs::path home;
};

// Waits until the clock file times come from has passed this moment, so
// that what the test made is older than any later look at it.
void let_times_settle() {
  struct timespec now {}, coarse {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  do {
    ::usleep(1000);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  } while (coarse.tv_sec < now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec <= now.tv_nsec));
}

bool grants(const user_programs::Reach& reach, const fs::path& path, const fs::path& spelt = {}) {
  return std::any_of(reach.grants.begin(), reach.grants.end(),
                     [&](const user_programs::Grant& g) { return g.path == path && g.at == spelt; });
}

bool grants_within(const user_programs::Reach& reach, const fs::path& folder) {
  return std::any_of(reach.grants.begin(), reach.grants.end(), [&](const user_programs::Grant& g) {
    const auto below = g.path.lexically_relative(folder);
    return !below.empty() && *below.begin() != "..";
  });
}

TEST_F(UserPrograms, EachLayoutGivesItsInstallationAndNothingThatHoldsASecret) {
  // ~/.local/bin beside the keyrings: the program folder alone.
  program("home/.local/bin/tool");
  scratch.write("home/.local/share/keyrings/login.keyring", "secret");
  // nvm: node in the version's bin, npm a link into its lib.
  program("home/.nvm/versions/node/v20.1.0/bin/node");
  program("home/.nvm/versions/node/v20.1.0/lib/node_modules/npm/bin/npm-cli.js");
  link("home/.nvm/versions/node/v20.1.0/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js");
  // rustup: proxies in ~/.cargo/bin, a registry token beside them, the
  // toolchains in ~/.rustup.
  program("home/.cargo/bin/cargo");
  program("home/.cargo/bin/rustup");
  scratch.write("home/.cargo/credentials.toml", "token = \"x\"\n");
  program("home/.rustup/toolchains/stable/bin/cargo");
  // A Nix profile: links into a store of hash-named folders.
  const std::string hash_env = std::string(32, 'a') + "-user-environment";
  const std::string hash_hello = std::string(32, 'b') + "-hello-2.12";
  program("store/" + hash_hello + "/bin/hello");
  link("store/" + hash_env + "/bin/hello", at("store") / hash_hello / "bin" / "hello");
  link("home/.nix-profile", at("store") / hash_env);
  // A virtual environment outside any workspace, its python a link to the
  // system's.
  link("home/venvs/tools/bin/python3", "/usr/bin/python3");
  scratch.write("home/venvs/tools/pyvenv.cfg", "home = /usr/bin\n");
  // Folders that can never be given: the home itself, and one inside ~/.ssh.
  program("home/run-me");
  program("home/.ssh/bin/agent-helper");

  const fs::path h = home;
  const std::string search = (h / ".local/bin").string() + ":" + (h / ".nvm/versions/node/v20.1.0/bin").string() +
                             ":" + (h / ".cargo/bin").string() + ":" + (h / ".nix-profile/bin").string() + ":" +
                             (h / "venvs/tools/bin").string() + ":" + h.string() + ":" + (h / ".ssh/bin").string() +
                             ":relative/bin::/usr/bin";
  let_times_settle();
  const auto reach = user_programs::for_search_path(search, kSystem, {});

  EXPECT_TRUE(grants(*reach, h / ".local/bin"));
  EXPECT_FALSE(grants(*reach, h / ".local"));
  EXPECT_TRUE(grants(*reach, h / ".nvm/versions/node/v20.1.0"));
  EXPECT_TRUE(grants(*reach, h / ".cargo/bin"));
  EXPECT_FALSE(grants(*reach, h / ".cargo"));
  EXPECT_TRUE(grants(*reach, h / ".rustup"));
  EXPECT_NE(std::find(reach->variables.begin(), reach->variables.end(),
                      std::pair<std::string, std::string>("RUSTUP_HOME", (h / ".rustup").string())),
            reach->variables.end());
  EXPECT_TRUE(grants(*reach, at("store")));
  EXPECT_TRUE(grants(*reach, at("store") / hash_env / "bin", h / ".nix-profile/bin"));
  EXPECT_TRUE(grants(*reach, h / "venvs/tools"));
  // Nothing that is or holds the home, nor anything in ~/.ssh.
  for (const auto& grant : reach->grants) EXPECT_FALSE(paths::contains(grant.path, h)) << grant.path;
  EXPECT_FALSE(grants_within(*reach, h / ".ssh"));
  // The two refused folders are said, with why.
  std::string said;
  for (const auto& withheld : reach->withheld) said += user_programs::in_words(withheld) + "\n";
  EXPECT_NE(said.find(h.string() + " (it holds the home folder)"), std::string::npos) << said;
  EXPECT_NE(said.find((h / ".ssh/bin").string() + " ("), std::string::npos) << said;

  // Worked out once: the same search path answers the same object.
  EXPECT_EQ(user_programs::for_search_path(search, kSystem, {}).get(), reach.get());
}

TEST_F(UserPrograms, AProgramNamedByPathGivesItsEnvironmentAndWhatItLeadsTo) {
  link("home/venvs/v/bin/python", "/usr/bin/python3");
  scratch.write("home/venvs/v/pyvenv.cfg", "home = /usr/bin\n");
  const auto venv = user_programs::for_program(home / "venvs/v/bin/python", kSystem, {});
  ASSERT_EQ(venv.size(), 1U);
  EXPECT_EQ(venv.front().path, home / "venvs/v");

  // A link from ~/.local/bin into a tool's own environment (pipx), with the
  // keyrings in ~/.local: the program folder and the environment.
  scratch.write("home/.local/share/keyrings/login.keyring", "secret");
  program("home/.local/share/pipx/venvs/black/bin/black");
  link("home/.local/bin/black", home / ".local/share/pipx/venvs/black/bin/black");
  const auto piped = user_programs::for_program(home / ".local/bin/black", kSystem, {});
  std::vector<fs::path> given;
  for (const auto& grant : piped) given.push_back(grant.path);
  EXPECT_EQ(given, (std::vector<fs::path>{home / ".local/bin", home / ".local/share/pipx/venvs/black"}));

  // The data folder is closed: a program inside it is not given.
  program("home/data/bin/tool");
  std::vector<user_programs::Withheld> withheld;
  EXPECT_TRUE(user_programs::for_program(home / "data/bin/tool", kSystem, {home / "data"}, &withheld).empty());
  ASSERT_EQ(withheld.size(), 1U);
  EXPECT_EQ(withheld.front().program, "tool");
}

// A program installed after the search path was judged, whose links lead
// out of the folders given (pipx's environment behind ~/.local/bin, with
// the keyrings in ~/.local), and a folder of the search path made later
// (~/.cargo/bin at the first cargo install): the next ask gives both, and
// one where nothing changed answers what it answered.
TEST_F(UserPrograms, AFolderOfTheSearchPathThatChangedIsJudgedAgain) {
  program("home/.local/bin/tool");
  scratch.write("home/.local/share/keyrings/login.keyring", "secret");
  const fs::path h = home;
  const std::string search = (h / ".local/bin").string() + ":" + (h / ".cargo/bin").string() + ":/usr/bin";
  let_times_settle();
  const auto first = user_programs::for_search_path(search, kSystem, {});
  EXPECT_TRUE(grants(*first, h / ".local/bin"));
  EXPECT_EQ(user_programs::for_search_path(search, kSystem, {}).get(), first.get());

  program("home/.local/share/pipx/venvs/fresh/bin/fresh");
  link("home/.local/bin/fresh", h / ".local/share/pipx/venvs/fresh/bin/fresh");
  const auto second = user_programs::for_search_path(search, kSystem, {});
  EXPECT_TRUE(grants(*second, h / ".local/share/pipx/venvs/fresh"));
  EXPECT_FALSE(grants(*first, h / ".local/share/pipx/venvs/fresh"));

  program("home/.rust/bin/cargo-fresh");
  link("home/.cargo/bin/cargo-fresh", h / ".rust/bin/cargo-fresh");
  const auto third = user_programs::for_search_path(search, kSystem, {});
  EXPECT_TRUE(grants(*third, h / ".rust"));

  // Removed again: no longer given.
  fs::remove(h / ".local/bin/fresh");
  EXPECT_FALSE(grants(*user_programs::for_search_path(search, kSystem, {}), h / ".local/share/pipx/venvs/fresh"));

  let_times_settle();
  const auto settled = user_programs::for_search_path(search, kSystem, {});
  EXPECT_EQ(user_programs::for_search_path(search, kSystem, {}).get(), settled.get());
}

// A search path that leads to more folders than a run is given: the
// folder where the limit was met is named, and so is every folder after it
// that is not given, each with the same reason; one held by a folder given
// already is not; a program of a folder left out is found in place.
TEST_F(UserPrograms, EveryFolderLeftOutForTheLimitIsSaid) {
  // Each program leads into an installation of its own: one grant each.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "p" + std::to_string(i);
    program("home/opt/" + name + "/bin/" + name);
    link("home/many/bin/" + name, home / "opt" / name / "bin" / name);
  }
  program("home/later1/bin/one");
  program("home/later2/bin/two");
  program("home/many/extra/three");
  const fs::path h = home;
  const std::string search = (h / "many/bin").string() + ":" + (h / "later1/bin").string() + ":" +
                             (h / "many/extra").string() + ":" + (h / "later2/bin").string() + ":/usr/bin:/bin";
  const auto reach = user_programs::for_search_path(search, kSystem, {});
  const std::string why = "the search path leads to more folders than a run is given";
  std::vector<std::string> said;
  for (const auto& withheld : reach->withheld) said.push_back(user_programs::in_words(withheld));
  const std::vector<std::string> expected = {(h / "many/bin").string() + " (" + why + ")",
                                             (h / "later1/bin").string() + " (" + why + ")",
                                             (h / "later2/bin").string() + " (" + why + ")"};
  EXPECT_EQ(said, expected);
  EXPECT_TRUE(grants(*reach, h / "many"));
  EXPECT_FALSE(grants_within(*reach, h / "later2"));
  const auto found = user_programs::found_in_place("two", search, reach->withheld);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->users.named, h / "later2/bin/two");
  // A program of the folder where the limit was met is not said to be
  // withheld whole.
  EXPECT_FALSE(user_programs::found_in_place("p0", search, reach->withheld));
}

// A name the user's shell finds at a copy the run lacks: that copy, why,
// and what answers in its place further along; nothing where the first
// copy found is given.
TEST_F(UserPrograms, ANameWhoseCopyIsWithheldFindsWhatStandsInForIt) {
  program("home/.local/bin/mine");
  program("home/.local/bin/uname");  // the user's own, given: no note
  // The home on the search path is withheld whole; its programs with it.
  program("home/echo");
  program("home/only-mine");
  // A program whose link leads into ~/.ssh, and a later copy of it.
  program("home/.ssh/tools/keytool");
  link("home/.local/bin/keytool", home / ".ssh/tools/keytool");
  program("home/later/bin/keytool");

  const fs::path h = home;
  const std::string search = (h / ".local/bin").string() + ":" + h.string() + "/:" + (h / "later/bin").string() +
                             ":/usr/bin:/bin";
  const auto reach = user_programs::for_search_path(search, kSystem, {});
  struct Case {
    const char* name;
    std::string where;  // empty: no note
    std::string instead;
  };
  const Case cases[] = {
      {"mine", "", ""},
      {"uname", "", ""},
      {"echo", h.string() + ": it holds the home folder", "/usr/bin/echo"},
      {"only-mine", h.string() + ": it holds the home folder", ""},
      {"keytool", (h / ".ssh/tools/keytool").string() + ": it lies in " + (h / ".ssh").string(),
       (h / "later/bin/keytool").string()},
      {"sh", "", ""},
      {"not-anywhere", "", ""},
      {"bin/echo", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = user_programs::found_in_place(c.name, search, reach->withheld);
    if (c.where.empty()) {
      EXPECT_FALSE(found) << user_programs::in_words(found->users);
      continue;
    }
    ASSERT_TRUE(found);
    const std::string said = user_programs::in_words(found->users);
    EXPECT_EQ(said.rfind(std::string(c.name) + " (" + c.where, 0), 0U) << said;
    EXPECT_EQ(found->instead, fs::path(c.instead));
  }
  // Nothing withheld, nothing looked at.
  EXPECT_FALSE(user_programs::found_in_place("echo", search, {}));
}

}  // namespace
