// A script skill's network, run through the real execution path: none
// unless its manifest declares it, and then public addresses only, through
// its run's proxy; a loopback service (a router's page, the program's own
// webhook server) is never reached either way.
#include <gtest/gtest.h>

#include <string>

#include "app/app_config.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/net_address.h"
#include "platform/process.h"
#include "python_probe.h"
#include "sandbox/confinement.h"
#include "sessions/session_db.h"
#include "skills/confined_run.h"
#include "skills/execution.h"
#include "tools_fixture.h"

namespace {

using skills::SkillRecord;
using namespace tools_test;
namespace fs = std::filesystem;

// Tries the web through the proxy variables, a direct connection and a
// datagram, and reports each outcome.
constexpr const char* kProbe = R"(import json, socket, sys, urllib.request, urllib.error
args = json.load(sys.stdin)["arguments"]
results = {}
def attempt(name, action):
    try:
        results[name] = action()
    except urllib.error.HTTPError as error:
        results[name] = error.code
    except urllib.error.URLError as error:
        results[name] = getattr(error.reason, "errno", None) or str(error.reason)
    except OSError as error:
        results[name] = error.errno
attempt("public", lambda: urllib.request.urlopen(args["public"], timeout=20).read().decode())
attempt("internal", lambda: urllib.request.urlopen(args["internal"], timeout=20).read().decode())
attempt("direct", lambda: socket.create_connection(("127.0.0.1", args["port"]), 5) and "ok")
def datagram():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("127.0.0.1", args["port"]))
    return "ok"
attempt("datagram", datagram)
print(json.dumps(results, sort_keys=True))
)";

// Every case runs in the run's own namespaces and without them.
class ScriptNetwork : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!process::find_program("python3").ok()) GTEST_SKIP() << "no python3";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    env::set_for_testing("XDG_DATA_HOME", (scratch.path() / "xdg").string());
    skill = install_python_probe(db, scratch, kProbe);
    session = db.add_session(db.add_agent("Tooling"));
    auto opened = db::open_plain_connection(db.state().db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine = opened.take_value();
    site.on("GET", "/news", fakes::ScriptedResponse::text(200, "public news"));
    internal.on("GET", "/admin", fakes::ScriptedResponse::text(200, "router admin"));
  }
  void TearDown() override {
    confinement::set_abi_for_testing(-1);
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
  }

  /// The probe's outcomes; `answer` gets the whole answer (the outcomes'
  /// line and any note after it).
  json run(const std::string& level, std::string* answer = nullptr) {
    skill.permissionLevel = level;
    const json arguments = {{"public", site.origin() + "/news"},
                            {"internal", internal.origin() + "/admin"},
                            {"port", internal.port()}};
    auto record = skills::execution::execute_skill(engine, session, skill, arguments.dump(), "", "req-network");
    EXPECT_EQ(record.status, "success") << record.result;
    if (answer != nullptr) *answer = record.result;
    auto results = jsonx::parse(record.result.substr(0, record.result.find('\n')));
    EXPECT_TRUE(results.ok()) << record.result;
    return results.ok() ? *results : json();
  }

  Scratch scratch;
  testdb::SessionDb db;
  sqlite::Connection engine;
  SkillRecord skill;
  std::string session;
  fakes::FakeProvider site;
  fakes::FakeProvider internal;
  net::PublicForTesting public_site{site.port()};
};

TEST_P(ScriptNetwork, ASkillThatDeclaresNoNetworkOpensNoSocket) {
  for (const char* level : {"safe", "read_only", "workspace_write"}) {
    json results = run(level);
    for (const char* name : {"public", "internal", "direct", "datagram"}) {
      EXPECT_EQ(results[name], EACCES) << level << " " << name << ": " << results.dump();
    }
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(internal.requests().empty());
}

TEST_P(ScriptNetwork, ASkillThatDeclaresNetworkReachesPublicAddressesOnlyThroughItsProxy) {
  if (!confinement::tcp_ports_enforced()) GTEST_SKIP() << "holding a child to one port needs Landlock ABI 4";
  json results = run("network");
  EXPECT_EQ(results["public"], "public news") << results.dump();
  EXPECT_EQ(results["internal"], 403) << results.dump();
  EXPECT_EQ(results["direct"], EACCES) << results.dump();
  EXPECT_EQ(results["datagram"], EACCES) << results.dump();
  EXPECT_EQ(site.requests_to("GET", "/news").size(), 1U);
  EXPECT_TRUE(internal.requests().empty());
}

// A kernel without Landlock's TCP rules (Debian 12's own 6.1): in its own
// network namespace the skill still has its proxy and nothing else; without
// namespaces the kernel could hold it to nothing, so it gets no network and
// its answer says why.
TEST_P(ScriptNetwork, OnAKernelWithoutTcpRulesTheNamespaceStillHoldsTheSkillToItsProxy) {
  confinement::set_abi_for_testing(3);
  std::string answer;
  json results = run("network", &answer);
  if (GetParam()) {
    EXPECT_EQ(results["public"], "public news") << results.dump();
    EXPECT_EQ(results["internal"], 403) << results.dump();
    EXPECT_EQ(results["direct"], ECONNREFUSED) << results.dump();
    EXPECT_EQ(results["datagram"], EACCES) << results.dump();
    EXPECT_EQ(site.requests_to("GET", "/news").size(), 1U);
    EXPECT_EQ(answer.find("ran without network"), std::string::npos) << answer;
  } else {
    for (const char* name : {"public", "internal", "direct", "datagram"}) {
      EXPECT_EQ(results[name], EACCES) << name << ": " << results.dump();
    }
    EXPECT_TRUE(site.requests().empty());
    EXPECT_NE(answer.find("so it ran without network."), std::string::npos) << answer;
  }
  EXPECT_TRUE(internal.requests().empty());
}

// The same for a Node.js skill that does nothing about proxies: Node before
// 24 ignores the proxy variables, so the run points fetch and the http
// module at its proxy itself. WebAssembly works in any run (Node's own HTTP
// parser is WebAssembly, and it needs more address space than it uses).
constexpr const char* kNodeProbe = R"(const http = require('node:http');
let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', async () => {
  const args = JSON.parse(input).arguments;
  const results = {};
  const why = (error) => String((error.cause && (error.cause.code || error.cause.message)) || error.code || error.message);
  try {
    const memory = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 5, 3, 1, 0, 1]);
    await WebAssembly.instantiate(memory);
    results.wasm = 'ok';
  } catch (error) { results.wasm = why(error); }
  try { results.fetch = await (await fetch(args.public)).text(); } catch (error) { results.fetch = why(error); }
  try { results.fetchInternal = await (await fetch(args.internal)).text(); } catch (error) { results.fetchInternal = why(error); }
  results.http = await new Promise((resolve) => {
    http.get(args.public, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body));
    }).on('error', (error) => resolve(why(error)));
  });
  console.log(JSON.stringify(results));
});
)";

class NodeScriptNetwork : public ScriptNetwork {
 protected:
  void SetUp() override {
    if (!process::find_program("node").ok()) GTEST_SKIP() << "no node";
    ScriptNetwork::SetUp();
    if (IsSkipped()) return;
    scratch.write("xdg/" + app_config::load().identifier + "/skills/probe/run.js", kNodeProbe);
    skill.runtime = "node";
    skill.entry = "run.js";
  }
};

TEST_P(NodeScriptNetwork, PlainFetchAndHttpReachAPublicSiteThroughTheProxy) {
  if (!skills::execution::network_can_be_held()) GTEST_SKIP() << "this machine cannot hold a skill to its proxy";
  json results = run("network");
  EXPECT_EQ(results["wasm"], "ok") << results.dump();
  EXPECT_EQ(results["fetch"], "public news") << results.dump();
  EXPECT_EQ(results["http"], "public news") << results.dump();
  EXPECT_NE(results["fetchInternal"], "router admin") << results.dump();
  EXPECT_EQ(site.requests_to("GET", "/news").size(), 2U);
  EXPECT_TRUE(internal.requests().empty());
}

TEST_P(NodeScriptNetwork, WithoutTheNetworkWebAssemblyStillWorks) {
  json results = run("safe");
  EXPECT_EQ(results["wasm"], "ok") << results.dump();
  EXPECT_NE(results["fetch"], "public news") << results.dump();
  EXPECT_TRUE(site.requests().empty());
}

// A Node.js skill reaches its page in every form the http module and fetch
// take, through its run's proxy: `agent: false` (Node then makes an agent of
// the default one's class, with no proxy given), an agent of its own, a URL
// object, options without a URL, (url, options, callback). An internal
// address is refused with the reason in words, in the interface language,
// to the skill itself; the skill's answer is its output when it succeeds,
// and carries the refusal when it fails.
constexpr const char* kNodeForms = R"(const http = require('node:http');
let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', async () => {
  const args = JSON.parse(input).arguments;
  const read = (call) => new Promise((resolve) => {
    try {
      call((response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => resolve(response.statusCode === 200 ? body : response.statusCode + ' ' + body.trim()));
      }).on('error', (error) => resolve('error ' + error.message));
    } catch (error) { resolve('threw ' + error.message); }
  });
  const url = new URL(args.public);
  const results = {
    agentFalse: await read((done) => http.get(args.public, { agent: false }, done)),
    ownAgent: await read((done) => http.get(args.public, { agent: new http.Agent() }, done)),
    urlObject: await read((done) => http.get(url, done)),
    hostAndPath: await read((done) => {
      const request = http.request({ host: url.hostname, port: url.port, path: url.pathname, method: 'GET' }, done);
      request.end();
      return request;
    }),
    urlOptionsCallback: await read((done) => http.get(args.public, { headers: { accept: 'text/plain' } }, done)),
    refused: await read((done) => http.get(args.internal, { agent: false }, done)),
  };
  try { results.fetchUrlObject = await (await fetch(url)).text(); } catch (error) { results.fetchUrlObject = 'error ' + error.message; }
  try {
    await fetch(args.internal);
    results.fetchRefused = 'fetched';
  } catch (error) { results.fetchRefused = error.cause ? error.cause.message : error.message; }
  console.log(JSON.stringify(results));
  if (args.fail) process.exitCode = 1;
});
)";

TEST_P(NodeScriptNetwork, EveryFormOfRequestGoesThroughTheProxyAndARefusalSaysWhy) {
  if (!skills::execution::network_can_be_held()) GTEST_SKIP() << "this machine cannot hold a skill to its proxy";
  scratch.write("xdg/" + app_config::load().identifier + "/skills/probe/run.js", kNodeForms);
  const std::string internal_ip = "127.0.0.1";
  struct Case {
    const char* language;
    std::string refusal;
    std::string note;
  };
  const Case cases[] = {
      {"en-US",
       "Not allowed to connect to 127.0.0.1: it is a loopback, local-network or reserved address, where an address "
       "from outside may not lead.",
       "The skill's checking proxy turned down its request: "},
      {"zh-CN", "不允许连接 127.0.0.1：这是本机回环、局域网或保留地址，外部给出的地址不能通向那里。",
       "该技能的检查代理拒绝了它的请求："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(settings::upsert_app_setting(engine, "ui.language", c.language).ok());
    std::string answer;
    json results = run("network", &answer);
    for (const char* form : {"agentFalse", "ownAgent", "urlObject", "hostAndPath", "urlOptionsCallback",
                             "fetchUrlObject"}) {
      EXPECT_EQ(results[form], "public news") << form << ": " << results.dump();
    }
    EXPECT_EQ(results["refused"], "403 " + c.refusal) << results.dump();
    EXPECT_EQ(results["fetchRefused"], c.refusal) << results.dump();
    // A successful skill answers with its output alone: one line of JSON.
    EXPECT_EQ(answer.find('\n'), std::string::npos) << answer;
    EXPECT_EQ(answer.find(c.note), std::string::npos) << answer;

    const json failing = {{"public", site.origin() + "/news"}, {"internal", internal.origin() + "/admin"},
                          {"fail", true}};
    auto failed = skills::execution::execute_skill(engine, session, skill, failing.dump(), "", "req-network");
    EXPECT_EQ(failed.status, "error") << failed.result;
    EXPECT_NE(failed.result.find(c.note + c.refusal), std::string::npos) << failed.result;
  }
  EXPECT_EQ(site.requests_to("GET", "/news").size(), 24U);
  EXPECT_TRUE(internal.requests().empty());
}

// A skill that goes around its proxy reaches nothing, and its answer says
// why instead of leaving only a connection error.
TEST_P(ScriptNetwork, ARunThatNeverAsksItsProxyIsToldWhy) {
  if (!skills::execution::network_can_be_held()) GTEST_SKIP() << "this machine cannot hold a skill to its proxy";
  scratch.write("xdg/" + app_config::load().identifier + "/skills/probe/run.py",
                "import json, socket, sys\nport = json.load(sys.stdin)['arguments']['port']\n"
                "socket.create_connection(('127.0.0.1', port), 5)\n");
  skill.permissionLevel = "network";
  const json arguments = {{"port", internal.port()}};
  auto record = skills::execution::execute_skill(engine, session, skill, arguments.dump(), "", "req-direct");
  EXPECT_EQ(record.status, "error") << record.result;
  EXPECT_NE(record.result.find("made no request through its checking proxy"), std::string::npos) << record.result;
  EXPECT_TRUE(internal.requests().empty());
}

// A skill that fails for its own reasons before any request (a missing
// key) gets the runner's text as given, the same as without the network:
// the proxy has nothing to do with it.
TEST_P(ScriptNetwork, ASkillsOwnFailureIsHandedOnAsTheRunnerGaveIt) {
  if (!skills::execution::network_can_be_held()) GTEST_SKIP() << "this machine cannot hold a skill to its proxy";
  scratch.write("xdg/" + app_config::load().identifier + "/skills/probe/run.py",
                "import sys\nsys.stderr.write('missing API key: set WEATHER_KEY\\n')\nsys.exit(3)\n");
  std::string answers[2];
  const char* levels[] = {"safe", "network"};
  for (int i = 0; i < 2; ++i) {
    skill.permissionLevel = levels[i];
    auto record = skills::execution::execute_skill(engine, session, skill, "{}", "", "req-own-failure");
    EXPECT_EQ(record.status, "error") << record.result;
    answers[i] = record.result;
  }
  EXPECT_NE(answers[1].find("stderr:\nmissing API key: set WEATHER_KEY"), std::string::npos) << answers[1];
  EXPECT_EQ(answers[1], answers[0]) << "nothing is added to the runner's text";
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, ScriptNetwork, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, NodeScriptNetwork, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
