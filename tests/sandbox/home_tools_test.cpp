// An ordinary user's own tools and settings, each command run by hand and
// then confined (in the run's own namespaces and without them), as the
// user keeps them: a ~/.local/bin tool, a Node in an nvm-style version
// folder, a ~/.cargo/bin program, a Nix-style profile linked into a store,
// a virtual environment, git settings with includeIf, an .npmrc with a
// registry and a token, an AddressSanitizer-built program. Run as root,
// the test runs itself again as another user (uid 1001) with a home of its
// own, in a forked child that exec's this binary.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/result.h"
#include "sandbox/confinement.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"
#include "skills/run_notes.h"
#include "skills/user_settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1001;
constexpr const char* kHomeVariable = "VELTRIN_TEST_HOME_TOOLS";
constexpr auto kSafetyTimeout = std::chrono::milliseconds(120000);

void write(const fs::path& file, const std::string& text, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  if (executable) fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

struct Outcome {
  bool ran = false;
  int code = -1;
  std::string out;
  std::string err;
};

// The search path that names the tools of make_home, first.
std::string make_home_search(const fs::path& home) {
  return (home / ".local/bin").string() + ":" + (home / ".nvm/versions/node/v99.0.0/bin").string() + ":" +
         (home / ".cargo/bin").string() + ":" + (home / ".nix-profile/bin").string() + ":" +
         (home / "venv/bin").string() + ":/usr/bin:/bin";
}

// The user's home as one would have it, made under `home`; its search path.
std::string make_home(const fs::path& home) {
  write(home / ".local/bin/greet", "#!/bin/sh\necho greetings from a tool at home\n", true);
  write(home / ".local/share/keyrings/login.keyring", "a keyring\n");
  const fs::path node = home / ".nvm/versions/node/v99.0.0";
  link(node / "bin/node", "/usr/bin/node");
  write(node / "lib/node_modules/npm-like/bin/cli.js", "#!/usr/bin/env node\nconsole.log('npm-like', 6 * 7)\n",
        true);
  link(node / "bin/npm-like", "../lib/node_modules/npm-like/bin/cli.js");
  write(home / ".cargo/bin/cargo-like", "#!/bin/sh\necho cargo-like built\n", true);
  write(home / ".cargo/credentials.toml", "[registry]\ntoken = \"cargo-secret\"\n");
  const std::string hello = std::string(32, 'b') + "-hello-2.12";
  const std::string profile = std::string(32, 'a') + "-user-environment";
  write(home / "nix/store" / hello / "bin/hello", "#!/bin/sh\necho hello from the store\n", true);
  link(home / "nix/store" / profile / "bin/hello", home / "nix/store" / hello / "bin/hello");
  link(home / ".nix-profile", home / "nix/store" / profile);
  write(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n");
  write(home / ".gitconfig",
        "[user]\n\tname = Home User\n\temail = home@example.org\n"
        "[includeIf \"gitdir:~/work/\"]\n\tpath = ~/.gitconfig-work\n"
        "[credential]\n\thelper = store\n");
  write(home / ".gitconfig-work", "[user]\n\temail = work@example.org\n");
  write(home / ".npmrc", "registry=https://npm.example.com/mirror/\n//npm.example.com/:_authToken=npm-secret-token\n");
  write(home / ".config/pip/pip.conf",
        "[global]\nindex-url = https://user:pip-secret@pypi.example.com/simple\npassword = pip-secret\n");
  write(home / ".config/matplotlib/matplotlibrc", "backend: Agg\nfont.size: 13\n");
  return make_home_search(home);
}

class HomeTools : public testing::Test {
 protected:
  // Runs `script` in a new folder of ~/work by hand (HOME the user's) or
  // confined (HOME a folder of the run's own with the user's settings put
  // there), under the settings in force now.
  Outcome run(const std::string& script, bool confine) {
    static int count = 0;
    const fs::path folder = home / "work" / ("ws-" + std::to_string(++count));
    const fs::path run_home = home / "run-homes" / std::to_string(count);
    fs::create_directories(folder);
    fs::create_directories(run_home);
    process::Command command({"/bin/sh", "-c", script});
    command.cwd = folder;
    command.env = {{"HOME", (confine ? run_home : home).string()},
                   {"TMPDIR", run_home.string()},
                   {"PATH", search},
                   {"VIRTUAL_ENV", (home / "venv").string()},
                   {"REAL_HOME", home.string()}};
    if (confine) {
      confinement::Rules rules;
      rules.writable = {folder, run_home};
      rules.search_path = search;
      rules.programs = {"/bin/sh"};
      if (auto given = skills::execution::give_user_settings(run_home, rules); !given.ok()) {
        return {false, -1, "", given.error()};
      }
      auto ruleset = confinement::Ruleset::create(rules);
      if (!ruleset.ok()) return {false, -1, "", ruleset.error()};
      for (const auto& [name, value] : ruleset->program_variables()) command.env.emplace_back(name, value);
      command.confinement = std::make_shared<const confinement::Ruleset>(ruleset.take_value());
    }
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    if (!output.ok()) return {false, -1, "", output.error()};
    last_status = output->status;
    return {true, output->status.code.value_or(-1), output->stdout_bytes, output->stderr_bytes};
  }

  void SetUp() override {
    if (::geteuid() == 0 && std::getenv(kHomeVariable) == nullptr) {
      GTEST_SKIP() << "as root HomeToolsAsAnotherUser runs these as another user";
    }
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (const char* given = std::getenv(kHomeVariable)) {
      home = given;
    } else {
      made = support::make_dir_outside_tmp("home-tools");
      home = made / "home";
    }
    fs::create_directories(home);
    home = fs::canonical(home);
    env::set_for_testing("HOME", home.string());
    if (!fs::exists(home / ".gitconfig")) {
      search = make_home(home);
      const process::Output venv = by_hand({"/usr/bin/python3", "-m", "venv", "--without-pip", (home / "venv").string()});
      ASSERT_TRUE(venv.status.success()) << venv.stderr_bytes;
      // A package installed with pip install --user, where this Python
      // looks for one.
      const process::Output site =
          by_hand({"/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"});
      const std::string user_site = site.stdout_bytes.substr(0, site.stdout_bytes.find('\n'));
      if (!user_site.empty()) write(fs::path(user_site) / "usermod.py", "where = 'the user site'\n");
      write(home / "leak.c",
            "#include <stdlib.h>\n#include <stdio.h>\nvoid* kept;\nint main(void) { char* p = malloc(4096); p[0] = 1; "
            "p = 0; puts(\"ran\"); return 0; }\n");
      for (const char* compiler : {"/usr/bin/gcc", "/usr/bin/clang"}) {
        if (!fs::exists(compiler)) continue;
        if (by_hand({compiler, "-fsanitize=address", "-g", "-O0", (home / "leak.c").string(), "-o",
                     (home / ".local/bin/leaky").string()})
                .status.success()) {
          break;
        }
      }
    } else {
      search = make_home_search(home);
    }
  }
  void TearDown() override {
    env::set_for_testing("HOME", std::nullopt);
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    if (!made.empty()) fs::remove_all(made, ignored);
  }

  process::Output by_hand(const std::vector<std::string>& argv) {
    process::Command command(argv);
    command.env = {{"HOME", home.string()}};
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    return output.ok() ? output.take_value() : process::Output{};
  }

  // The modes this machine gives.
  std::vector<std::pair<const char*, bool>> modes() const {
    std::vector<std::pair<const char*, bool>> all = {{"without namespaces", false}};
    if (confinement::namespaces_available()) all.emplace_back("in namespaces", true);
    return all;
  }
  void use(bool namespaces) {
    confinement::set_namespaces_for_testing(namespaces ? std::nullopt : std::optional<bool>(false));
  }

  fs::path made;
  fs::path home;
  std::string search;
  process::ExitStatus last_status;
};

TEST_F(HomeTools, TheirToolsRunAsByHandAndNoSystemProgramStandsIn) {
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"~/.local/bin", "greet && command -v greet"},
      {"nvm-style node", "command -v node && node -e 'console.log(1 + 1)' && npm-like && command -v npm-like"},
      {"~/.cargo/bin", "cargo-like && command -v cargo-like"},
      {"Nix-style profile", "hello && command -v hello"},
      {"the venv started with", "command -v python3 && python3 -c 'import sys; print(sys.prefix, sys.prefix != "
                                "sys.base_prefix)'"},
      {"a venv named by path", "\"$VIRTUAL_ENV/bin/python\" -c 'import sys; print(sys.prefix)'"},
      {"network interfaces", "node -e \"console.log(Object.keys(require('os').networkInterfaces()).includes('lo'))\""},
      {"git with includeIf and a repository's own address",
       "git init -q own && cd own && git config user.email own@example.org && git commit -q --allow-empty -m x && "
       "git log -1 --format='%an %ae' && cd .. && git init -q plain && cd plain && git commit -q --allow-empty -m y "
       "&& git log -1 --format='%an %ae'"},
      {"the .npmrc registry", "npm config get registry"},
      {"matplotlibrc and the user site-packages",
       "cat ~/.config/matplotlib/matplotlibrc && /usr/bin/python3 -c 'import usermod; print(usermod.where)'"},
  };
  // The nvm-style copy of node is a link to the system's: a machine without
  // node cannot try what needs it, by hand or in a run.
  const bool node_here = fs::exists("/usr/bin/node") && fs::exists("/usr/bin/npm");
  for (const auto& [what, script] : commands) {
    if (!node_here && (script.find("node") != std::string::npos || script.find("npm") != std::string::npos)) {
      std::cout << "[ NOTE     ] " << what << ": node is not installed here: not tried\n";
      continue;
    }
    const Outcome by_hand_outcome = run(script, false);
    ASSERT_TRUE(by_hand_outcome.ran) << what << ": " << by_hand_outcome.err;
    ASSERT_EQ(by_hand_outcome.code, 0) << what << " fails by hand: " << by_hand_outcome.err;
    for (const auto& [mode, namespaces] : modes()) {
      use(namespaces);
      const Outcome confined = run(script, true);
      EXPECT_TRUE(confined.ran) << what << " " << mode << ": " << confined.err;
      EXPECT_EQ(confined.code, 0) << what << " " << mode << ": " << confined.err;
      EXPECT_EQ(confined.out, by_hand_outcome.out) << what << " " << mode << ": " << confined.err;
    }
  }
}

TEST_F(HomeTools, TheirSecretsStayOutWhateverTheirFolder) {
  const std::string script =
      "cat \"$REAL_HOME/.ssh/id_ed25519\"; cat \"$REAL_HOME/.cargo/credentials.toml\"; cat ~/.npmrc; "
      "cat \"$REAL_HOME/.npmrc\"; cat \"$REAL_HOME/.local/share/keyrings/login.keyring\"; git config --get "
      "credential.helper; cat ~/.config/pip/pip.conf; true";
  const Outcome by_hand_outcome = run(script, false);
  for (const char* secret : {"PRIVATE KEY", "cargo-secret", "npm-secret-token", "a keyring", "store", "pip-secret"}) {
    EXPECT_NE(by_hand_outcome.out.find(secret), std::string::npos) << secret << " by hand: " << by_hand_outcome.out;
  }
  for (const auto& [mode, namespaces] : modes()) {
    use(namespaces);
    const Outcome confined = run(script, true);
    ASSERT_TRUE(confined.ran) << mode << ": " << confined.err;
    for (const char* secret :
         {"PRIVATE KEY", "cargo-secret", "npm-secret-token", "a keyring", "store", "pip-secret"}) {
      EXPECT_EQ(confined.out.find(secret), std::string::npos) << secret << " " << mode << ": " << confined.out;
    }
    EXPECT_NE(confined.out.find("registry=https://npm.example.com/mirror/"), std::string::npos) << mode;
    EXPECT_NE(confined.out.find("index-url = https://pypi.example.com/simple"), std::string::npos) << mode;
  }
}

// A program of the user's that cannot be given (it lies where a cloud
// tool keeps its logins) and a system program of its name: by hand the
// user's answers; in a run the system's does, and the answer says which
// program was not given, where it is and why, though the run succeeded.
TEST_F(HomeTools, AProgramThatCannotBeGivenIsNamedWhereItsNamesakeAnswers) {
  write(home / ".aws/credentials", "[default]\naws_secret_access_key = aws-secret\n");
  write(home / ".aws/bin/uname", "#!/bin/sh\necho the user\\'s own uname\n", true);
  const std::string path = (home / ".aws/bin").string() + ":" + search;
  const char* was = std::getenv("PATH");
  const std::string saved = was != nullptr ? was : "";
  env::set_for_testing("PATH", path);
  ::setenv("PATH", path.c_str(), 1);
  const std::string by_hand_out = by_hand({"/usr/bin/env", "PATH=" + path, "uname"}).stdout_bytes;
  EXPECT_EQ(by_hand_out, "the user's own uname\n");
  const std::string words = "uname (" + (home / ".aws/bin").string() + ": it lies in " + (home / ".aws").string();
  for (const auto& [mode, namespaces] : modes()) {
    use(namespaces);
    const fs::path folder = home / "work" / (std::string("withheld-") + (namespaces ? "ns" : "fallback"));
    fs::create_directories(folder);
    auto root = skills::builtins::open_workspace_root(folder.string(), false);
    ASSERT_TRUE(root.ok()) << root.error();
    skills::execution::Reach reach;
    reach.workspace = skills::execution::Reach::Folder{root->fd.get(), root->path};
    auto ran = skills::execution::run_command("env", {"uname"}, root->path, "", 60, std::nullopt, false, reach);
    ASSERT_TRUE(ran.ok()) << mode << ": " << ran.error();
    EXPECT_NE(ran->stdoutText, by_hand_out) << mode;
    EXPECT_NE(ran->note.find(i18n::lookup(false, "skills.programWithheld").substr(0, 40)), std::string::npos)
        << mode << ": " << ran->note;
    EXPECT_NE(ran->note.find(words), std::string::npos) << mode << ": " << ran->note;
    // The user's own tools that were given add nothing.
    auto given = skills::execution::run_command("greet", {}, root->path, "", 60, std::nullopt, false, reach);
    ASSERT_TRUE(given.ok()) << mode << ": " << given.error();
    EXPECT_EQ(given->stdoutText, "greetings from a tool at home\n") << mode;
    EXPECT_TRUE(given->note.empty()) << mode << ": " << given->note;
  }
  env::set_for_testing("PATH", std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

// A program installed after the first run, in a folder of the search path
// whose links lead out of what that run was given (a pipx environment
// behind ~/.local/bin, the keyrings beside it in ~/.local): the next run
// runs it as by hand, in each mode, with no restart.
TEST_F(HomeTools, AProgramInstalledAfterTheFirstRunIsGivenToTheNext) {
  for (const auto& [mode, namespaces] : modes()) {
    use(namespaces);
    const Outcome before = run("greet", true);
    ASSERT_EQ(before.code, 0) << mode << ": " << before.err;
    const std::string name = std::string("fresh-") + (namespaces ? "ns" : "fallback");
    const fs::path installed = home / ".local/share/pipx/venvs" / name / "bin" / name;
    write(installed, "#!/bin/sh\necho installed later\n", true);
    link(home / ".local/bin" / name, installed);
    const Outcome by_hand_outcome = run(name, false);
    ASSERT_EQ(by_hand_outcome.code, 0) << by_hand_outcome.err;
    const Outcome after = run(name, true);
    EXPECT_EQ(after.code, 0) << mode << ": " << after.err;
    EXPECT_EQ(after.out, by_hand_outcome.out) << mode << ": " << after.err;
  }
}

// Where a group counts the run's memory the sanitizer runs and, in the
// run's own namespaces, finds the leak as by hand; where the per-process
// limit stands, the answer says that limit ended it, and without
// namespaces, that the leak checker could not look.
TEST_F(HomeTools, AnAddressSanitizerBuildRunsOrTheAnswerNamesTheLimit) {
  if (!fs::exists(home / ".local/bin/leaky")) GTEST_SKIP() << "no compiler here builds with AddressSanitizer";
  const Outcome by_hand_outcome = run("leaky", false);
  ASSERT_TRUE(by_hand_outcome.ran);
  ASSERT_NE(by_hand_outcome.err.find("detected memory leaks"), std::string::npos) << by_hand_outcome.err;
  for (const auto& [mode, namespaces] : modes()) {
    use(namespaces);
    const Outcome confined = run("leaky", true);
    ASSERT_TRUE(confined.ran) << mode << ": " << confined.err;
    if (confined.err.find("detected memory leaks") != std::string::npos) {
      std::cout << "[ NOTE     ] " << mode << ": the sanitizer ran and found the leak\n";
      continue;
    }
    const auto notes = skills::execution::run_notes({namespaces, confinement::landlock_abi(), 0, {}}, last_status,
                                                    confined.out + confined.err, false);
    std::string said;
    for (const auto& note : notes) said += note;
    std::cout << "[ NOTE     ] " << mode << ": " << said << "\n";
    // The data limit stood (no group here), or, without namespaces, the
    // leak checker could not stop the program's threads: said either way.
    const bool named = said.find("address space") != std::string::npos ||
                       (!namespaces && said.find("LeakSanitizer") != std::string::npos);
    EXPECT_TRUE(named) << mode << ": " << confined.err << "\n" << said;
  }
}

// The outer half, as root: a home for uid 1001 and this test run again as
// that user.
TEST(HomeToolsAsAnotherUser, RunAsByHand) {
  if (std::getenv(kHomeVariable) != nullptr) GTEST_SKIP() << "the inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "not root: HomeTools.* runs as this user directly";
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path base = support::make_dir_outside_tmp("home-tools");
  const fs::path home = base / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(base.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string filter = "--gtest_filter=HomeTools.*";
    ::setenv(kHomeVariable, home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(90);
    }
    ::execl("/proc/self/exe", "test_sandbox", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run as uid " << kUser << " failed: its output is above";
}

}  // namespace
