// What a script skill's run inherits from the program's environment: the
// settings programs need to behave for this user (among them the
// certificate authorities a company proxy that inspects TLS is trusted
// through, with the files they name readable), and no credential under any
// name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_config.h"
#include "db/database.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "python_probe.h"
#include "sandbox/confinement.h"
#include "sessions/session_db.h"
#include "skills/execution.h"
#include "tools_fixture.h"

namespace {

using skills::SkillRecord;
using namespace tools_test;
namespace fs = std::filesystem;

// Reports the variables it was given and what it can read of the files
// they name (the text, or the errno of the failure).
constexpr const char* kProbe = R"(import json, os, sys
args = json.load(sys.stdin)["arguments"]
results = {"env": {name: os.environ.get(name) for name in args["names"]}}
def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError as error:
        return error.errno
for name in ["SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"]:
    results[name] = read(os.environ.get(name, ""))
cert_dir = os.environ.get("SSL_CERT_DIR", "/nowhere")
results["in cert dir"] = read(os.path.join(cert_dir, "corp.0"))
for name in args.get("in_cert_dir", []):
    results["cert dir " + name] = read(os.path.join(cert_dir, name))
try:
    results["cert dir listed"] = sorted(os.listdir(cert_dir))
except OSError as error:
    results["cert dir listed"] = error.errno
results["beside the file"] = read(args["beside"])
for path in args.get("more", []):
    results[path] = read(path)
if args.get("git"):
    import subprocess
    def git(*words):
        return subprocess.run(["git", *words], capture_output=True, text=True).stdout.strip()
    results["git"] = {key: git("config", "--get", key) for key in ["user.name", "user.email", "credential.helper"]}
    results["git urls"] = git("config", "--get-regexp", "^url[.]")
print(json.dumps(results, sort_keys=True))
)";

constexpr std::string_view kAuthority = "-----BEGIN CERTIFICATE-----\ncorp\n-----END CERTIFICATE-----\n";

// Sets variables of the real environment (a run inherits that one, not a
// test's override) and puts them back afterwards.
class RealEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* before = ::getenv(name.c_str());
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~RealEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every case runs in the run's own namespaces and without them.
class ScriptEnvironment : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!process::find_program("python3").ok()) GTEST_SKIP() << "no python3";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    env::set_for_testing("XDG_DATA_HOME", (scratch.path() / "xdg").string());
    data_dir = scratch.path() / "xdg" / app_config::load().identifier;
    scratch.write("xdg/" + app_config::load().identifier + "/secret.key", "secret");
    fs::create_directories(scratch.path() / "ws");
    skill = install_python_probe(db, scratch, kProbe);
    session = db.add_session(db.add_agent("Tooling"));
    auto opened = db::open_plain_connection(db.state().db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine = opened.take_value();
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
  }

  json run(const json& arguments) {
    auto record = skills::execution::execute_skill(engine, session, skill, arguments.dump(),
                                                   (scratch.path() / "ws").string(), "req-environment");
    EXPECT_EQ(record.status, "success") << record.result;
    auto results = jsonx::parse(record.result);
    EXPECT_TRUE(results.ok()) << record.result;
    return results.ok() ? *results : json::object();
  }

  // Outside the system's temporary folder, as a company's authority often
  // is (a run's own root has a /tmp of its own).
  Scratch scratch{"script-environment", support::Under::OutsideTmp};
  fs::path data_dir;
  testdb::SessionDb db;
  sqlite::Connection engine;
  SkillRecord skill;
  std::string session;
};

TEST_P(ScriptEnvironment, CertificateAuthoritiesAndTheUserPassButNoSecret) {
  scratch.write("ca/corp.pem", std::string(kAuthority));
  scratch.write("ca/other-key.pem", "not named by any variable");
  scratch.write("ca-dir/corp.0", std::string(kAuthority));
  // The folder's other files and folders are not the run's.
  scratch.write("ca-dir/notes.txt", "not a certificate");
  scratch.write("ca-dir/server-key.pem", "-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n");
  scratch.write("ca-dir/sub/corp.pem", std::string(kAuthority));
  scratch.write("elsewhere/hashed.pem", std::string(kAuthority));
  fs::create_symlink("../elsewhere/hashed.pem", scratch.path() / "ca-dir" / "0a1b2c3d.0");
  // A file another program left in /var/tmp, which a folder holding /var/tmp
  // would hand over.
  const fs::path left = "/var/tmp/veltrin-cert-test-" + std::to_string(::getpid());
  scratch.write("elsewhere/real.pem", std::string(kAuthority));
  fs::create_directories(scratch.path() / "links");
  fs::create_symlink(scratch.path() / "elsewhere" / "real.pem", scratch.path() / "links" / "bundle.pem");
  const std::string file = fs::canonical(scratch.path() / "ca" / "corp.pem").string();
  const std::string folder = fs::canonical(scratch.path() / "ca-dir").string();

  RealEnvironment variables;
  variables.set("SSL_CERT_FILE", file);
  // A list, as OpenSSL reads it; a folder that does not exist drops out.
  // A folder holding /var/tmp drops out.
  variables.set("SSL_CERT_DIR", folder + ":" + (scratch.path() / "gone").string() + ":/var");
  { std::ofstream(left) << "left by another program"; }
  // A link: the run is handed the file it leads to, where its root has it.
  variables.set("REQUESTS_CA_BUNDLE", (scratch.path() / "links" / "bundle.pem").string());
  // Naming the data folder's contents opens nothing there.
  variables.set("CURL_CA_BUNDLE", (data_dir / "secret.key").string());
  variables.set("NODE_EXTRA_CA_CERTS", file);
  variables.set("USER", "tester");
  variables.set("LOGNAME", "tester");
  variables.set("MY_API_TOKEN", "token-of-test");
  variables.set("GITHUB_TOKEN", "token-of-test");
  variables.set("CORP_SETTING", "not a secret, but nothing a run needs");

  const json names = {"SSL_CERT_FILE", "SSL_CERT_DIR",  "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
                      "USER",          "LOGNAME",       "MY_API_TOKEN",       "GITHUB_TOKEN",   "CORP_SETTING"};
  const json results = run({{"names", names},
                            {"beside", (scratch.path() / "ca" / "other-key.pem").string()},
                            {"in_cert_dir", {"0a1b2c3d.0", "notes.txt", "server-key.pem", "sub/corp.pem"}},
                            {"more", {left.string()}}});
  std::error_code ignored;
  fs::remove(left, ignored);
  const json& seen = results["env"];
  EXPECT_EQ(seen["SSL_CERT_FILE"], file);
  EXPECT_EQ(seen["SSL_CERT_DIR"], folder);
  EXPECT_EQ(seen["REQUESTS_CA_BUNDLE"], fs::canonical(scratch.path() / "elsewhere" / "real.pem").string());
  EXPECT_EQ(seen["NODE_EXTRA_CA_CERTS"], file);
  EXPECT_EQ(seen["USER"], "tester");
  EXPECT_EQ(seen["LOGNAME"], "tester");
  for (const char* absent : {"CURL_CA_BUNDLE", "MY_API_TOKEN", "GITHUB_TOKEN", "CORP_SETTING"}) {
    EXPECT_TRUE(seen[absent].is_null()) << absent << ": " << seen[absent];
  }

  for (const char* readable : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS", "in cert dir",
                               "cert dir 0a1b2c3d.0"}) {
    EXPECT_EQ(results[readable], kAuthority) << readable;
  }
  // The certificate folder lists; what it holds besides certificates is
  // not there to read in the run's own root, and refused without one.
  ASSERT_TRUE(results["cert dir listed"].is_array()) << results["cert dir listed"];
  for (const char* listed : {"0a1b2c3d.0", "corp.0"}) {
    const json& names_listed = results["cert dir listed"];
    EXPECT_NE(std::find(names_listed.begin(), names_listed.end(), listed), names_listed.end()) << listed;
  }
  // Only what a variable names: not the folder around a named file, nor
  // the data folder, nor anything but certificates in a named folder, nor
  // what lies in a folder where programs leave files for each other.
  const json refusals = {EACCES, ENOENT};
  for (const std::string closed : {"beside the file", "CURL_CA_BUNDLE", "cert dir notes.txt", "cert dir server-key.pem",
                                   "cert dir sub/corp.pem", left.c_str()}) {
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), results[closed]), refusals.end())
        << closed << ": " << results[closed];
  }
}

// A repository a skill makes takes commits in the user's name: git reads
// the user's settings (a copy, what they include made the user's), never
// variables that would rank above a repository's own; their credential
// helper and an address carrying a token stay out, and so does the file.
TEST_P(ScriptEnvironment, GitReadsTheUsersSettingsWithoutTheirSecrets) {
  scratch.write("home/.gitconfig",
                "[user]\n\tname = \"Ada Lovelace\"\n\temail = ada@example.org\n"
                "[include]\n\tpath = ~/.gitconfig-more\n"
                "[credential]\n\thelper = store\n[url \"https://token-of-test@example.org/\"]\n"
                "\tinsteadOf = https://example.org/\n");
  scratch.write("home/.gitconfig-more", "[user]\n\temail = included@example.org\n");
  env::set_for_testing("HOME", (scratch.path() / "home").string());
  // The probe also prints the files these name; none is needed here.
  RealEnvironment variables;
  for (const char* name :
       {"SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"}) {
    variables.set(name, "");
  }
  const json names = {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "HOME"};
  const json results =
      run({{"names", names}, {"beside", (scratch.path() / "home" / ".gitconfig").string()}, {"git", true}});
  const json& seen = results["env"];
  for (const char* variable : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    EXPECT_TRUE(seen[variable].is_null()) << variable << ": " << seen[variable];
  }
  EXPECT_EQ(results["git"]["user.name"], "Ada Lovelace") << results;
  EXPECT_EQ(results["git"]["user.email"], "included@example.org") << results;
  EXPECT_EQ(results["git"]["credential.helper"], "") << results;
  EXPECT_EQ(results["git urls"].get<std::string>().find("token-of-test"), std::string::npos) << results;
  EXPECT_NE(seen["HOME"], (scratch.path() / "home").string());
  EXPECT_TRUE(results["beside the file"].is_number()) << results["beside the file"];
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, ScriptEnvironment, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
