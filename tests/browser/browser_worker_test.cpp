// The browser worker run by node: its install, the hints it gives when the
// browser library or its browser is missing, time-outs and cancellation, and
// real pages through Debian's chromium with the library the program unpacks
// into a fresh data folder.
#include "skills/builtins/browser_worker.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/generation_registry.h"
#include "builtin_fixture.h"
#include "fakes/fake_provider.h"
#include "fakes/recording_opener.h"
#include "platform/ids.h"
#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "platform/process.h"
#include "skills/builtins/browser_automation.h"
#include "skills/builtins/browser_request.h"
#include "support/network_namespace.h"
#include "support/sleepers.h"

namespace {

using namespace skills::builtins;
using browser_test::BuiltinTest;
using fakes::FakeProvider;
using fakes::ScriptedResponse;
using tools_test::eventually;
using tools_test::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A stand-in browser library: `index_js` becomes node_modules/playwright-core.
void install_fake_library(const fs::path& project, const std::string& index_js) {
  fs::path package = project / "node_modules" / "playwright-core";
  fs::create_directories(package);
  std::ofstream(package / "package.json") << R"({"name":"playwright-core","version":"0.0.0","main":"index.js"})";
  std::ofstream(package / "index.js") << index_js;
}

bool chromium_on_path() { return process::find_program("chromium").ok(); }

std::string proc_text(pid_t pid, const char* name) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/" + name);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Fields of /proc/<pid>/stat after the command: state, ppid, pgrp.
std::optional<std::tuple<char, pid_t, pid_t>> stat_fields(pid_t pid) {
  std::string line = proc_text(pid, "stat");
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return std::make_tuple(state, ppid, pgrp);
}

// The process groups of the children of the process whose command line
// names `marker`: the browser the worker started runs in a group of its own.
std::vector<pid_t> browser_groups_of_worker(const std::string& marker) {
  std::vector<pid_t> workers;
  for (pid_t pid : all_pids()) {
    if (proc_text(pid, "cmdline").find(marker) != std::string::npos) workers.push_back(pid);
  }
  std::vector<pid_t> groups;
  for (pid_t pid : all_pids()) {
    auto fields = stat_fields(pid);
    if (fields && std::find(workers.begin(), workers.end(), std::get<1>(*fields)) != workers.end()) {
      groups.push_back(std::get<2>(*fields));
    }
  }
  return groups;
}

bool group_alive(pid_t group) {
  for (pid_t pid : all_pids()) {
    auto fields = stat_fields(pid);
    if (fields && std::get<2>(*fields) == group && std::get<0>(*fields) != 'Z') return true;
  }
  return false;
}

using BrowserWorker = BuiltinTest;

TEST_F(BrowserWorker, ScriptIsWrittenOnceAndRepairedWhenChanged) {
  auto first = install_browser_worker(project());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, project() / "browser-worker.cjs");
  EXPECT_EQ(read_file(*first), browser_worker_script());

  std::ofstream(*first) << "tampered";
  auto again = install_browser_worker(project());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(*again), browser_worker_script());
  size_t entries = std::distance(fs::directory_iterator(project()), fs::directory_iterator());
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  dir.write("data/blocked", "a file where the folder should be");
  env::set_for_testing("XDG_DATA_HOME", (dir.path() / "data" / "blocked").string());
  EXPECT_FALSE(install_browser_worker(project()).ok());
}

// The program unpacks its own copy only where none is installed, so a library
// folder that lost its files is what still reaches the hint.
TEST_F(BrowserWorker, DamagedLibraryGivesTheInstallHintInTheUiLanguage) {
  fs::create_directories(project() / "node_modules" / "playwright-core");
  std::ofstream(project() / "node_modules" / "playwright-core" / "package.json")
      << R"({"name":"playwright-core","version":"0.0.0","main":"index.js"})";
  const std::string quoted = "\"" + project().string() + "\"";
  auto en = call("browser_automation", json{{"action", "text"}, {"url", "http://127.0.0.1:9/"}});
  ASSERT_FALSE(en.ok());
  EXPECT_EQ(en.error(),
            "Browser automation requires Playwright dependencies, but playwright was not found in this project.\n"
            "How to fix:\n1. Run in the project directory: cd " + quoted + " && npm install playwright --save\n"
            "2. Run in the project directory: cd " + quoted + " && npx playwright install chromium\n"
            "3. Restart the app and try again.");

  auto zh = call("browser_automation", json{{"action", "open"}, {"url", "http://127.0.0.1:9/"}}, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_TRUE(zh.error().starts_with("浏览器自动化需要安装 Playwright 依赖")) << zh.error();
  EXPECT_NE(zh.error().find("1. 请在项目目录执行：cd " + quoted + " && npm install playwright --save"),
            std::string::npos);
}

// The worker's proxy applies the program's address rule from the data it is
// handed; judged over the same addresses, the two must agree, so a range
// added to one side cannot be missing from the other.
TEST_F(BrowserWorker, TheProxyJudgesAddressesAsTheProgramDoes) {
  auto node = process::find_program("node");
  ASSERT_TRUE(node.ok()) << node.error();
  auto script = install_browser_worker(project());
  ASSERT_TRUE(script.ok()) << script.error();
  std::vector<std::pair<std::string, int>> addresses = {
      {"127.0.0.1", 80},         {"10.9.8.7", 80},           {"100.100.0.1", 80},     {"198.19.0.1", 80},
      {"224.0.0.251", 80},       {"255.255.255.255", 80},    {"93.184.216.34", 80},   {"8.8.4.4", 53},
      {"::1", 80},               {"::", 80},                 {"fd00::5", 80},         {"fe80::1%eth0", 80},
      {"fec0::2", 80},           {"ff05::1", 80},            {"2001:db8::1", 80},     {"2001:0:4136:e378::1", 80},
      {"::ffff:192.168.0.1", 80}, {"::ffff:1.2.3.4", 80},    {"64:ff9b::10.0.0.1", 80}, {"64:ff9b::1.2.3.4", 80},
      {"2002:a00:1::", 80},      {"2002:102:304::", 80},     {"2606:4700::1111", 443}, {"127.0.0.1", 4321},
      {"::1", 4321},             {"10.0.0.1", 4321},         {"not-an-address", 80},
  };
  // This machine's own addresses travel with the rule too.
  for (const std::string& own : net::own_addresses()) addresses.emplace_back(own, 4321);
  net::PublicForTesting public_port(4321);
  json input = json::parse(browser_worker_input(BrowserRequest{}, std::nullopt, project(), false));
  json cases = json::array();
  for (const auto& [ip, port] : addresses) cases.push_back({ip, port});
  const std::string program = "const { internalTest } = require(process.argv[1]);"
                              "const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
                              "const internal = internalTest(input.network);"
                              "process.stdout.write(JSON.stringify(input.cases.map(([ip, port]) => internal(ip, port))));";
  input["cases"] = cases;
  process::RunOptions options;
  options.stdin_text = input.dump();
  auto output = process::run(process::Command(std::vector<std::string>{node->string(), "-e", program, script->string()}), options);
  ASSERT_TRUE(output.ok()) << output.error();
  ASSERT_EQ(output->status.code, 0) << output->stderr_bytes;
  json verdicts = json::parse(output->stdout_bytes);
  ASSERT_EQ(verdicts.size(), addresses.size()) << output->stdout_bytes;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto& [ip, port] = addresses[i];
    // Text that is no address never reaches the proxy's check as such; the
    // proxy refuses it while the program's test says "not internal".
    const bool expected = ip == "not-an-address" || net::is_internal_peer(ip, port);
    EXPECT_EQ(verdicts[i].get<bool>(), expected) << ip << " port " << port;
  }
}

TEST_F(BrowserWorker, MissingBrowserGivesTheRuntimeHint) {
  install_fake_library(project(), R"(
exports.chromium = { launch: async () => {
  throw new Error('browserType.launch: Executable doesn\'t exist at /nowhere/chrome');
} };)");
  auto answer = call("browser_automation", json{{"action", "screenshot"}, {"url", "http://h/"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Playwright is installed, but the Chromium runtime is missing.\nHow to fix:\n1. Run in the project "
            "directory: cd \"" + project().string() + "\" && npx playwright install chromium\n"
            "2. If the download fails, check your network proxy or try again later.\n"
            "3. Restart the app or rerun this task after installation.");
}

// A library whose launch never ends, after starting a grandchild in the
// worker's process group and writing its pid.
std::string hanging_library(const fs::path& pid_file, const std::string& sleep) {
  return R"(
const { spawn } = require('child_process');
const fs = require('fs');
exports.chromium = { launch: () => new Promise(() => {
  const sleeper = spawn('sleep', [')" + sleep + R"('], { stdio: 'ignore' });
  fs.writeFileSync()" + json(pid_file.string()).dump() + R"(, sleeper.pid + '\n');
  setInterval(() => {}, 1000);
}) };)";
}

TEST_F(BrowserWorker, TimeOutKillsTheWorkerAndEverythingItStarted) {
  fs::path pid_file = dir.path() / "sleeper.pid";
  const std::string sleep = support::unique_sleep();
  install_fake_library(project(), hanging_library(pid_file, sleep));
  skills::SkillRecord skill;
  skill.name = "browser_automation";
  sqlite::Connection unused;
  // Long enough for node to reach the library's launch on a loaded machine.
  json arguments = {{"action", "text"}, {"url", "http://h/"}, {"timeoutMs", 5000}};
  std::optional<std::string> folder = workspace();
  std::string request = "req-none";
  BuiltinCall builtin{unused, "s", skill, arguments, folder, request, false};

  auto answer = run_browser_automation_within(builtin, BrowserRunLimits{5, 0});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Command timed out (5 seconds): node");
  ASSERT_TRUE(tools_test::wait_for_pid(pid_file));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  support::end_sleeping(sleep);
}

TEST_F(BrowserWorker, CancellationKillsTheWorkerAndEverythingItStarted) {
  fs::path pid_file = dir.path() / "sleeper.pid";
  const std::string sleep = support::unique_sleep();
  install_fake_library(project(), hanging_library(pid_file, sleep));
  const std::string request = "req-browser-" + ids::new_uuid();
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok());
  std::thread canceller([&] {
    if (tools_test::wait_for_pid(pid_file)) (void)chat::cancel_generation(request);
  });
  auto answer = call("browser_automation", json{{"action", "open"}, {"url", "http://h/"}}, true, std::nullopt, request);
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "生成已取消");
  ASSERT_TRUE(tools_test::wait_for_pid(pid_file));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  support::end_sleeping(sleep);
}

// A library whose page takes a "screenshot" by writing PNG into the path it
// is given, noting that path in `handed`, and with `plant` set also puts a
// link where the image is to go in the workspace, as a racing process would.
std::string photographing_library(const fs::path& handed, const std::optional<std::pair<fs::path, fs::path>>& plant) {
  std::string planting = plant ? "fs.symlinkSync(" + json(plant->second.string()).dump() + ", " +
                                     json(plant->first.string()).dump() + ");"
                               : "";
  return R"(
const fs = require('fs');
const page = {
  setDefaultTimeout() {}, route: async () => {}, goto: async () => {}, title: async () => 'Shot',
  url: () => 'http://h/', locator: () => ({ innerText: async () => '' }),
  screenshot: async ({ path }) => {
    fs.writeFileSync(path, 'PNG');
    fs.writeFileSync()" + json(handed.string()).dump() + R"(, path);
    )" + planting + R"(
  },
};
exports.chromium = { launch: async () => ({ newPage: async () => page, close: async () => {} }) };)";
}

TEST_F(BrowserWorker, ScreenshotsAreTakenPrivatelyAndMovedInWithoutFollowingALink) {
  fs::create_directories(root() / "shots");
  const fs::path handed = dir.path() / "handed.txt";
  install_fake_library(project(), photographing_library(handed, std::nullopt));
  auto shot = call("browser_automation", json{{"action", "screenshot"}, {"url", "http://h/"}, {"outputPath", "shots/home"}});
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot.value(), "Browser action: screenshot\nPage title: Shot\nCurrent URL: http://h/\nScreenshot saved: " +
                              (root() / "shots" / "home.png").string());
  EXPECT_EQ(read_file(root() / "shots" / "home.png"), "PNG");
  EXPECT_FALSE(read_file(handed).starts_with(root().string())) << read_file(handed);
  EXPECT_FALSE(fs::exists(read_file(handed))) << "the private folder goes with the call";

  dir.write("outside.png", "outside");
  install_fake_library(project(), photographing_library(handed, std::pair{root() / "shots" / "late.png", dir.path() / "outside.png"}));
  auto planted = call("browser_automation", json{{"action", "screenshot"}, {"url", "http://h/"}, {"outputPath", "shots/late"}, {"overwrite", true}});
  ASSERT_FALSE(planted.ok()) << planted.value();
  EXPECT_EQ(planted.error(), "Path is outside the authorized workspace. Authorized workspace: " + root().string() +
                                "\nThe symbolic link " + (root() / "shots" / "late.png").string() +
                                " leads outside the authorized workspace.");
  EXPECT_EQ(read_file(dir.path() / "outside.png"), "outside");
}

TEST_F(BrowserWorker, OpenExternalHandsTheAddressToTheDesktopOpener) {
  RecordingOpener opener;
  net::NameForTesting example("example.com", {"93.184.215.14"});
  net::NameForTesting international("xn--bcher-kva.example", {"93.184.215.15"});
  auto opened = call("browser_automation", json{{"action", " open_external "}, {"url", " https://example.com/a?b=1 "}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value(),
            "Browser action: open_external\nCurrent URL: https://example.com/a?b=1\n"
            "Opened in the system browser. This action does not inspect page content.");
  // The browser gets the host that was judged, in the ASCII form it reads.
  auto idn = call("browser_automation", json{{"action", "open_external"}, {"url", "https://Bücher.example/x#top"}});
  ASSERT_TRUE(idn.ok()) << idn.error();
  EXPECT_EQ(opener.calls_in_any_order(2),
            (std::vector<std::string>{"1|https://example.com/a?b=1", "1|https://xn--bcher-kva.example/x#top"}));

  opener.remove_program();
  net::NameForTesting h("h", {"93.184.215.14"});
  auto failed = call("browser_automation", json{{"action", "open_external"}, {"url", "http://h/"}}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "打开系统浏览器失败：No such file or directory (os error 2)");
}

// A page or a reply that names an address on this machine or its network
// (a loopback "factory reset", a router, a service on one of this machine's
// addresses), directly, by a name that resolves there, or in a spelling
// that reads differently to the browser, never gets it opened in the user's
// browser; the refusal says why in the interface language.
TEST_F(BrowserWorker, OpenExternalRefusesInternalAndOwnAddresses) {
  RecordingOpener opener;
  net::NameForTesting router("router.example", {"192.168.1.1"});
  net::NameForTesting mixed("mixed.example", {"93.184.215.14", "127.0.0.1"});
  net::NameForTesting nowhere("nowhere.example", {});
  net::NameForTesting localhost("localhost", {"127.0.0.1"});  // whatever else the machine's own list says
  const std::string internal = "it is a loopback, local-network or reserved address, where an address from outside "
                               "may not lead.";
  struct Case {
    std::string url;
    std::string refused;  // what the refusal names, then why
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080/factory-reset", "127.0.0.1 is refused, " + internal},
      {"http://[::1]/reset", "::1 is refused, " + internal},
      {"http://192.168.1.1/admin", "192.168.1.1 is refused, " + internal},
      {"http://router.example/admin", "192.168.1.1 (router.example) is refused, " + internal},
      {"http://mixed.example/", "127.0.0.1 (mixed.example) is refused, " + internal},
      {"http://2130706433:8080/reset", "127.0.0.1 (2130706433) is refused, " + internal},
      {"http://0x7f.1/reset", "127.0.0.1 (0x7f.1) is refused, " + internal},
      {"http://%6c%6f%63%61%6c%68%6f%73%74:8080/reset", "127.0.0.1 (localhost) is refused, " + internal},
      {"http://ｌｏｃａｌｈｏｓｔ:8080/reset", "127.0.0.1 (localhost) is refused, " + internal},
      {"http://exa%2Fmple.com/", "exa/mple.com is refused, where it leads cannot be read."},
      {"http://nowhere.example/", "nowhere.example is refused, the name does not resolve on this computer, so where "
                                  "it leads cannot be checked."},
      {"http://127.0.0.1\\@example.com/", "example.com is refused, where it leads cannot be read."},
  };
  for (const std::string& own : netns_test::non_loopback_own_addresses()) {
    cases.push_back({"http://" + netns_test::url_host(own) + ":8080/",
                     own + " is refused, it is an address of this computer, where an address from outside may not "
                           "lead."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto refused = call("browser_automation", json{{"action", "open_external"}, {"url", c.url}});
    ASSERT_FALSE(refused.ok()) << refused.value();
    EXPECT_EQ(refused.error(), "Did not open " + c.url + " in the system browser: " + c.refused);
  }
  auto chinese = call("browser_automation", json{{"action", "open_external"}, {"url", "http://router.example/"}}, true);
  ASSERT_FALSE(chinese.ok());
  EXPECT_EQ(chinese.error(), "未在系统浏览器中打开 http://router.example/：已拒绝 192.168.1.1 (router.example)，"
                             "这是本机回环、局域网或保留地址，外部给出的地址不能通向那里。");
  EXPECT_TRUE(opener.calls_now().empty());
}

// ---- real pages through chromium ---------------------------------------------

class RealBrowser : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    // A fresh data folder: the browser library comes from the program.
    if (!chromium_on_path()) GTEST_SKIP() << "chromium is not installed";
    site.on("GET", "/", ScriptedResponse::text(200, kHome, "text/html; charset=utf-8"));
    site.on("GET", "/next", ScriptedResponse::text(200, kNext, "text/html; charset=utf-8"));
  }

  static constexpr const char* kHome =
      "<!doctype html><title>Home page</title><body><h1>Welcome 你好</h1><p>first paragraph</p>"
      "<a id=\"go\" href=\"/next\">next</a><input id=\"q\"></body>";
  static constexpr const char* kNext = "<!doctype html><title>Next page</title><body>second page</body>";

  FakeProvider site;
  // The model's pages must be public; the fake site plays one.
  net::PublicForTesting public_site{site.port()};
};

TEST_F(RealBrowser, ReadsClicksAndPhotographsALocalPage) {
  ASSERT_FALSE(fs::exists(project()));
  auto text = call("browser_automation", json{{"action", "text"}, {"url", site.origin() + "/"}});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(json::parse(read_file(project() / "node_modules" / "playwright-core" / "package.json"))["version"],
            "1.61.1");
  EXPECT_EQ(text.value(), "Browser action: text\nPage title: Home page\nCurrent URL: " + site.origin() +
                              "/\nPage text:\nWelcome 你好\n\nfirst paragraph\n\nnext");

  auto clicked = call("browser_automation",
                      json{{"action", "click"}, {"url", site.origin() + "/"}, {"selector", "#go"}});
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_NE(clicked->find("Page title: Next page\nCurrent URL: " + site.origin() + "/next"), std::string::npos)
      << clicked.value();

  // A character outside the Basic Multilingual Plane cut in half by the
  // text limit is dropped whole rather than breaking the answer.
  site.on("GET", "/emoji", ScriptedResponse::text(200, "<body>" + std::string(499, 'a') + "\xF0\x9F\x98\x80 tail</body>",
                                                  "text/html; charset=utf-8"));
  auto cut = call("browser_automation", json{{"action", "text"}, {"url", site.origin() + "/emoji"}, {"maxTextChars", 500}});
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_TRUE(cut->ends_with("Page text:\n" + std::string(499, 'a'))) << cut.value();

  dir.write("ws/shots/.keep", "");
  auto shot = call("browser_automation",
                   json{{"action", "screenshot"}, {"url", site.origin() + "/"}, {"outputPath", "shots/home"}});
  ASSERT_TRUE(shot.ok()) << shot.error();
  fs::path image = root() / "shots" / "home.png";
  EXPECT_NE(shot->find("Screenshot saved: " + image.string()), std::string::npos) << shot.value();
  EXPECT_EQ(read_file(image).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(RealBrowser, CancellingAWaitingPageLeavesNoBrowserBehind) {
  site.on("GET", "/slow", ScriptedResponse::stall());
  const std::string request = "req-real-" + ids::new_uuid();
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok());

  // Once the page is asked for, the browser runs: note its process group,
  // then cancel.
  std::vector<pid_t> groups;
  std::thread canceller([&] {
    if (site.wait_for_requests(1, 60s)) groups = browser_groups_of_worker((project() / "browser-worker.cjs").string());
    (void)chat::cancel_generation(request);
  });
  auto answer = call("browser_automation", json{{"action", "text"}, {"url", site.origin() + "/slow"}, {"timeoutMs", 30000}},
                     false, std::nullopt, request);
  canceller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Generation cancelled.");
  ASSERT_FALSE(groups.empty()) << "the browser was not seen running";
  for (pid_t group : groups) EXPECT_TRUE(eventually([&] { return !group_alive(group); })) << group;
  EXPECT_TRUE(site.wait_for_abandoned(1, 20s));
  site.release_stalls();
}

TEST_F(RealBrowser, AnUnreachablePageIsPartialForTextAndAFailureForClick) {
  const std::string origin = FakeProvider::refused_origin();
  net::PublicForTesting public_refused(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string url = origin + "/";
  // Behind the worker's proxy the browser sees an empty answer; the proxy
  // names the connection that failed.
  auto text = call("browser_automation", json{{"action", "text"}, {"url", url}, {"timeoutMs", 5000}});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("\nStatus: partial_result\nWarning: "), std::string::npos) << text.value();
  EXPECT_NE(text->find("ECONNREFUSED"), std::string::npos) << text.value();

  auto click = call("browser_automation",
                    json{{"action", "click"}, {"url", url}, {"selector", "#go"}, {"timeoutMs", 5000}});
  ASSERT_FALSE(click.ok());
  EXPECT_NE(click.error().find("ECONNREFUSED"), std::string::npos) << click.error();
}

// Chromium's own services (the sign-in's account list, component installs,
// network time, push messaging) stay quiet: launched as the worker launches
// it, the browser sends nothing to the proxy but the page's own requests,
// in the seconds after the page loaded when those services start.
TEST_F(RealBrowser, NothingButThePageReachesTheProxy) {
  ASSERT_TRUE(install_browser_worker(project()).ok());
  auto unpacked = install_browser_library(project(), false);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error();
  // A recording proxy that serves the page itself and refuses the rest.
  dir.write("harness.cjs", R"JS(
const http = require('http');
const { launch } = require(process.argv[2]);
const seen = [];
const proxy = http.createServer((request, response) => {
  seen.push(`${request.method} ${request.url}`);
  const page = request.url.startsWith('http://page.test/');
  response.writeHead(page ? 200 : 403, { 'content-type': 'text/html' });
  response.end(page ? '<title>Only page</title>' : '');
});
proxy.on('connect', (request, socket) => {
  seen.push(`CONNECT ${request.url}`);
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
});
proxy.listen(0, '127.0.0.1', async () => {
  const browser = await launch(proxy);
  const page = await browser.newPage();
  await page.goto('http://page.test/');
  const title = await page.title();
  await new Promise((resolve) => setTimeout(resolve, Number(process.argv[3])));
  await browser.close();
  proxy.close();
  process.stdout.write(JSON.stringify({ title, seen }));
});
)JS");
  process::RunOptions options;
  options.timeout = 90s;
  auto ran = process::run(
      process::Command({"node", (dir.path() / "harness.cjs").string(), (project() / "browser-worker.cjs").string(), "6000"}),
      options);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
  const json answer = json::parse(ran->stdout_bytes, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << ran->stdout_bytes;
  EXPECT_EQ(answer["title"], "Only page");
  std::vector<std::string> others;
  for (const auto& line : answer["seen"])
    if (!line.get<std::string>().starts_with("GET http://page.test/")) others.push_back(line.get<std::string>());
  EXPECT_TRUE(others.empty()) << testing::PrintToString(others);
  EXPECT_FALSE(answer["seen"].empty());
}

// The model may be acting on a stranger's word: no navigation, redirect,
// frame or script request of the page reaches a service on this machine
// that is not public, and the answer says what was refused.
TEST_F(RealBrowser, InternalAddressesAreNeverReached) {
  FakeProvider inside;
  inside.on("GET", "/admin", ScriptedResponse::text(200, "<body>secret-admin-token</body>", "text/html"));
  const std::string admin = inside.origin() + "/admin";
  site.on("GET", "/moved", ScriptedResponse::redirect(302, admin));
  // The frame names the service by name, the script by address.
  const std::string by_name = "http://localhost:" + std::to_string(inside.port()) + "/admin";
  site.on("GET", "/embeds",
          ScriptedResponse::text(200,
                                 "<!doctype html><title>Embeds</title><body>outer page<iframe src=\"" + by_name +
                                     "\"></iframe><script>fetch('" + admin + "').catch(() => {});</script></body>",
                                 "text/html; charset=utf-8"));

  auto direct = call("browser_automation", json{{"action", "text"}, {"url", admin}, {"timeoutMs", 5000}});
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_NE(direct->find("Status: partial_result"), std::string::npos) << *direct;
  EXPECT_NE(direct->find("Requests to local, private or reserved addresses were refused: 127.0.0.1"),
            std::string::npos) << *direct;

  auto moved = call("browser_automation", json{{"action", "text"}, {"url", site.origin() + "/moved"}, {"timeoutMs", 5000}},
                    true);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_NE(moved->find("已拒绝访问本机、内网或保留地址：127.0.0.1"), std::string::npos) << *moved;

  auto embeds = call("browser_automation",
                     json{{"action", "text"}, {"url", site.origin() + "/embeds"}, {"waitForSelector", "iframe"}});
  ASSERT_TRUE(embeds.ok()) << embeds.error();
  EXPECT_NE(embeds->find("outer page"), std::string::npos) << *embeds;

  for (const auto* answer : {&direct, &moved, &embeds}) {
    EXPECT_EQ(answer->value().find("secret-admin-token"), std::string::npos) << answer->value();
  }
  EXPECT_TRUE(inside.requests().empty()) << inside.requests().size() << " requests reached the inside service";
}

}  // namespace
