/*
 * Follows a browser action from the model's arguments to the text the model gets back, without
 * starting a browser. read_browser_request checks and trims the arguments into a BrowserRequest,
 * browser_worker_input turns that into the JSON handed to the worker, and browser_report turns the
 * worker's output into a report or an error. Those steps are tested as plain functions on fixed
 * values. The ScreenshotPath tests need a workspace on disk, since the choice of the image's path
 * depends on existing files, folders and links. The last test runs the whole tool to show that its
 * checks come before the search for node.
 */
#include "skills/builtins/browser_request.h"

#include <string>
#include <vector>

#include "builtin_fixture.h"
#include "platform/net_address.h"
#include "skills/builtins/browser_automation.h"

namespace {

using namespace skills::builtins;
using browser_test::BuiltinTest;

TEST(BrowserRequest, ArgumentsAreCheckedInOrder) {
  struct Case {
    json arguments;
    std::string error;
  };
  const std::string invalid = "url must be a valid absolute URL.";
  const std::string scheme = "browser_automation can only open http or https URLs.";
  const std::vector<Case> cases = {
      {json::object(), "Missing argument: action"},
      {json{{"action", "open"}}, "Missing argument: url"},
      {json{{"action", "open"}, {"url", 5}}, "Missing argument: url"},
      {json{{"action", "\u3000"}, {"url", "http://a/"}}, "Missing argument: action"},
      {json{{"action", "open"}, {"url", "example"}}, invalid},
      {json{{"action", "open"}, {"url", "http://"}}, invalid},
      {json{{"action", "open"}, {"url", "ftp://host/file"}}, scheme},
      {json{{"action", "open_external"}, {"url", "ftp://host/file"}}, scheme},
      {json{{"action", "open_external"}, {"url", "example"}}, invalid},
      {json{{"action", "text"}, {"url", "javascript:alert(1)"}}, scheme},
      {json{{"action", "click"}, {"url", "http://a/"}}, "browser_automation action click requires a selector argument."},
      {json{{"action", "type"}, {"url", "http://a/"}, {"selector", "  "}, {"text", "x"}},
       "browser_automation action type requires a selector argument."},
      {json{{"action", "type"}, {"url", "http://a/"}, {"selector", "#q"}},
       "browser_automation type action requires a text argument."},
      {json{{"action", "type"}, {"url", "http://a/"}, {"selector", "#q"}, {"text", 5}},
       "browser_automation type action requires a text argument."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto request = read_browser_request(c.arguments, false);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.error);
  }

  // The last argument selects the language of the error: true gives Chinese, false English.
  auto zh = read_browser_request(json{{"action", "click"}, {"url", "https://a/"}}, true);
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "browser_automation 的 click 动作需要 selector 参数");
}

TEST(BrowserRequest, TypedTextIsKeptAsSentAndTheRestTrimmed) {
  // Blanks may be exactly what is to be typed, so text is kept as it is while action, url and
  // selector are trimmed. The optional waitForSelector has the wrong type here and becomes empty
  // instead of failing the call.
  json arguments = {{"action", " type "}, {"url", " HTTPS://Example.com/q "}, {"selector", " #q "},
                    {"text", "   "},      {"waitForSelector", 7}};
  auto request = read_browser_request(arguments, false);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->action, "type");
  // The scheme is accepted in capitals, and the address is passed on in the spelling it came in.
  EXPECT_EQ(request->url, "HTTPS://Example.com/q");
  EXPECT_EQ(request->selector, "#q");
  EXPECT_EQ(request->text, "   ");
  EXPECT_EQ(request->waitForSelector, "");
}

// Whole numbers from zero up are clamped to 1000 to 30000 ms: 500 becomes 1000 and 60000 becomes
// 30000. Negative numbers, fractions and strings fall back to 15000. The largest unsigned value
// must end at the upper bound, not wrap to a negative number and take the default. The runner gets
// 20 seconds more than the page, 15000 ms giving 35, but at least 25, which is what 1000 ms gets.
TEST(BrowserRequest, NumbersAreClampedOrFallBackAndSetTheRunnerLimit) {
  struct Case {
    json value;
    int64_t timeout_ms;
    uint64_t runner_seconds;
  };
  const std::vector<Case> cases = {
      {nullptr, 15000, 35},    {500, 1000, 25},     {60000, 30000, 50},  {-5, 15000, 35},
      {2.5, 15000, 35},        {"20000", 15000, 35}, {20000, 20000, 40}, {4999, 4999, 25},
      {json(UINT64_MAX), 30000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json arguments = {{"action", "text"}, {"url", "http://a/"}};
    // A null in the table stands for leaving the argument out; null itself is not sent.
    if (!c.value.is_null()) arguments["timeoutMs"] = c.value;
    auto request = read_browser_request(arguments, false);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->timeoutMs, c.timeout_ms);
    EXPECT_EQ(browser_runner_seconds(request->timeoutMs), c.runner_seconds);
  }

  // The same rule with other bounds: 100 rises to 500 and 20000 drops to 12000, but -1 takes the
  // default of 4000 instead of the lower bound, and true is not read as 1.
  const std::vector<std::pair<json, int64_t>> text_limits = {
      {100, 500}, {20000, 12000}, {800, 800}, {-1, 4000}, {true, 4000}};
  for (const auto& [value, expected] : text_limits) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(clamped_int_arg(json{{"maxTextChars", value}}, "maxTextChars", 4000, 500, 12000), expected);
  }
  // With limits of 1 and 0 neither the 25 second minimum nor the 20 extra seconds apply, so 1000
  // ms is just 1 second. This is how a test can reach the runner's time-out quickly.
  EXPECT_EQ(browser_runner_seconds(1000, BrowserRunLimits{1, 0}), 1u);
}

TEST(BrowserRequest, WorkerInputIsCompactWithSortedKeys) {
  json arguments = {{"url", " http://h/p?q=1 "}, {"action", "screenshot"}, {"text", " keep "},
                    {"timeoutMs", 2000},      {"maxTextChars", 600}};
  auto request = read_browser_request(arguments, false);
  ASSERT_TRUE(request.ok()) << request.error();

  const std::string input = browser_worker_input(*request, std::filesystem::path("/ws/shot.png"), "/data/automation", true);
  // Looks at the raw text, because parsing and dumping it again, as done below, would hide stray
  // spaces or unsorted keys.
  EXPECT_TRUE(input.starts_with(R"({"action":"screenshot","locale":"zh-CN","maxTextChars":600,"network":{)")) << input;
  // The address rule travels as data; the rest of the input is checked byte for byte.
  sorted_json parsed = sorted_json::parse(input);
  // A copy, not a reference: the next line erases the entry from the parsed object.
  const sorted_json network = parsed["network"];
  parsed.erase("network");
  // The url arrives trimmed and the text with its blanks. Arguments that were not given are sent
  // as empty strings, so the worker finds every key.
  EXPECT_EQ(parsed.dump(),
            R"({"action":"screenshot","locale":"zh-CN","maxTextChars":600,"outputPath":"/ws/shot.png",)"
            R"("projectRoot":"/data/automation","selector":"","text":" keep ","timeoutMs":2000,)"
            R"("url":"http://h/p?q=1","waitForSelector":""})");
  EXPECT_EQ(network["refused"].get<std::vector<std::string>>(), net::internal_ranges().refused);
  // Only the number of embedded ranges is compared here, while the refused ranges above are
  // compared one by one.
  EXPECT_EQ(network["embeddedV4"].size(), net::internal_ranges().embedded_v4.size());
  EXPECT_EQ(network["publicPorts"], sorted_json::array());

  // Without a screenshot path the key stays in place with null as its value.
  std::string no_path = browser_worker_input(*request, std::nullopt, "/p", false);
  EXPECT_NE(no_path.find(R"("locale":"en","maxTextChars":600,"network":{)"), std::string::npos) << no_path;
  EXPECT_NE(no_path.find(R"(,"outputPath":null,"projectRoot":"/p",)"), std::string::npos) << no_path;
  // The byte 0xff is not valid UTF-8 and cannot stand in a JSON string, so the path is sent as
  // null.
  std::string bad_bytes = browser_worker_input(*request, std::filesystem::path("/ws/\xff.png"), "/p", false);
  EXPECT_NE(bad_bytes.find(R"("outputPath":null)"), std::string::npos) << bad_bytes;
}

TEST(BrowserRequest, ReportsTheWorkersAnswer) {
  // The request fills gaps in the answer: the action is taken from here, and so is the url when
  // the worker names none.
  BrowserRequest request;
  request.action = "text";
  request.url = "http://h/start";
  struct Case {
    std::string output;
    bool ok;
    std::string expected;
  };
  // Only a boolean true in "ok" counts as success; the string "true" is a failure, as is an answer
  // that is not an object. A missing, empty or non-string title is shown as (empty). Page text is
  // trimmed, and its heading is dropped if nothing remains. A partial result keeps its warning
  // line even when the warning is not a string and nothing follows the colon.
  const std::vector<Case> cases = {
      {R"({"ok":true,"title":"Home","url":"http://h/final","text":"  hello\nworld \n","screenshot":null,)"
       R"("partial":false,"warning":""})",
       true, "Browser action: text\nPage title: Home\nCurrent URL: http://h/final\nPage text:\nhello\nworld"},
      {R"(  {"ok":true,"title":"","text":"   "}  )", true,
       "Browser action: text\nPage title: (empty)\nCurrent URL: http://h/start"},
      {R"({"ok":true,"title":5,"url":"http://h/","partial":true,"warning":"net::ERR_CONNECTION_REFUSED",)"
       R"("screenshot":"/ws/a.png"})",
       true,
       "Browser action: text\nPage title: (empty)\nCurrent URL: http://h/\nStatus: partial_result\n"
       "Warning: net::ERR_CONNECTION_REFUSED\nScreenshot saved: /ws/a.png"},
      {R"({"ok":true,"partial":true,"warning":7})", true,
       "Browser action: text\nPage title: (empty)\nCurrent URL: http://h/start\nStatus: partial_result\nWarning: "},
      {R"({"ok":false,"message":"Timeout 1000ms exceeded."})", false, "Timeout 1000ms exceeded."},
      {R"({"ok":false})", false, "Browser automation failed"},
      {R"({"ok":"true","title":"x"})", false, "Browser automation failed"},
      {R"([1,2])", false, "Browser automation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto report = browser_report(c.output, request, false);
    ASSERT_EQ(report.ok(), c.ok) << (report.ok() ? report.value() : report.error());
    EXPECT_EQ(report.ok() ? report.value() : report.error(), c.expected);
  }

  // Labels are translated, but the action's name and partial_result stay the same in both
  // languages.
  auto zh = browser_report(R"({"ok":true,"title":"首页","partial":true,"warning":"w"})", request, true);
  ASSERT_TRUE(zh.ok()) << zh.error();
  EXPECT_EQ(zh.value(), "浏览器动作: text\n页面标题: 首页\n当前 URL: http://h/start\n状态: partial_result\n警告: w");
}

TEST(BrowserRequest, AnUnparseableAnswerShowsTheReasonAndTheRawOutput) {
  BrowserRequest request;
  request.action = "open";
  request.url = "http://h/";
  // A cut answer (the runner's truncation note after it) no longer parses.
  const std::string cut = "{\"ok\":true,\"text\":\"abc\n...output truncated...";
  // The newline added here is missing from the expected ending: the raw output is trimmed before
  // it is shown.
  auto report = browser_report(cut + "\n", request, false);
  ASSERT_FALSE(report.ok());
  // The parser's own reason stands between this prefix and the raw output, and its wording is left
  // open. The direct call below fixes a reason so that the whole message can be compared.
  EXPECT_TRUE(report.error().starts_with("Browser automation returned an unparseable result: ")) << report.error();
  EXPECT_TRUE(report.error().ends_with("\nRaw output: " + cut)) << report.error();

  EXPECT_EQ(browser_invalid_result_message(true, "x", "expected value"),
            "浏览器自动化返回了无法解析的结果: expected value\n原始输出: x");
}

using ScreenshotPath = BuiltinTest;

TEST_F(ScreenshotPath, TargetsStayInTheWorkspace) {
  tools_test::Scratch& d = dir;
  d.write("ws/shots/old.png", "png");
  // Creates a folder whose name ends in .png, for the case in which the target exists but is no
  // file.
  d.write("ws/shots/folder.png/inner", "");
  d.write("outside.png", "outside");
  // Link targets are resolved from the folder holding the link: from ws/shots, two steps up lead
  // out of the workspace to outside.png.
  std::filesystem::create_symlink("../../outside.png", root() / "shots" / "link.png");
  std::filesystem::create_symlink("old.png", root() / "shots" / "link_in.png");
  std::filesystem::create_directories(d.path() / "elsewhere");
  std::filesystem::create_symlink("../elsewhere", root() / "shots_out");
  const std::string outside = "Path is outside the authorized workspace. Authorized workspace: " + root().string();
  // Builds the refusal for a link leading out: the general message, then the link itself by its
  // full path, which may be a folder on the way and not the last name.
  auto link_out = [&](const std::string& link) {
    return outside + "\nThe symbolic link " + (root() / link).string() + " leads outside the authorized workspace.";
  };

  struct Case {
    json arguments;
    std::string expected;  // the path, or the error text
    bool ok;
  };
  // The extension is settled before the disk is looked at: "shots/old" becomes old.png and meets
  // the existing file. ".hidden" counts as a name without an extension, and .jpeg is kept. A
  // missing parent folder is an error and is not created. An existing target is reported first, so
  // link.png is refused for leading outside only once overwrite is set.
  const std::vector<Case> cases = {
      {json{{"outputPath", "shots/home"}}, root().string() + "/shots/home.png", true},
      {json{{"outputPath", " shots/page.jpeg "}}, root().string() + "/shots/page.jpeg", true},
      {json{{"outputPath", ".hidden"}}, root().string() + "/.hidden.png", true},
      {json{{"outputPath", "/tmp/x.png"}},
       "File capabilities can only write relative paths inside the current workspace. Authorized workspace: " +
           root().string(),
       false},
      {json{{"outputPath", "missing/x.png"}}, "No such file or directory (os error 2)", false},
      {json{{"outputPath", "../escape.png"}}, outside, false},
      {json{{"outputPath", "shots/old.png"}},
       "Screenshot target file already exists. Set overwrite=true to replace it.", false},
      {json{{"outputPath", "shots/old"}}, "Screenshot target file already exists. Set overwrite=true to replace it.",
       false},
      {json{{"outputPath", "shots/old.png"}, {"overwrite", true}}, root().string() + "/shots/old.png", true},
      // Chromium would write through a link: one leading out is refused,
      // one that stays inside is what it names.
      {json{{"outputPath", "shots/link.png"}}, "Screenshot target file already exists. Set overwrite=true to replace it.",
       false},
      {json{{"outputPath", "shots/link.png"}, {"overwrite", true}}, link_out("shots/link.png"), false},
      {json{{"outputPath", "shots/link_in.png"}},
       "Screenshot target file already exists. Set overwrite=true to replace it.", false},
      {json{{"outputPath", "shots/link_in.png"}, {"overwrite", true}}, root().string() + "/shots/link_in.png", true},
      {json{{"outputPath", "shots/folder.png"}, {"overwrite", true}},
       "Target path is a directory and cannot be written as a file.", false},
      {json{{"outputPath", "shots_out/x.png"}}, link_out("shots_out"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto target = resolve_screenshot_path(c.arguments, workspace(), false);
    ASSERT_EQ(target.ok(), c.ok) << (target.ok() ? target->file.path.string() : target.error());
    EXPECT_EQ(target.ok() ? target->file.path.string() : target.error(), c.expected);
  }
  // Choosing a path writes nothing, so the file behind the link has kept its content.
  EXPECT_EQ(tools_test::read_file(dir.path() / "outside.png"), "outside");

  // Without an outputPath the name is generated, and the default folder is created while the path
  // is being chosen.
  auto fresh = resolve_screenshot_path(json::object(), workspace(), false);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->file.path.parent_path(), root() / "browser-screenshots");
  EXPECT_TRUE(fresh->file.name.starts_with("screenshot-"));
  EXPECT_EQ(fresh->file.path.extension(), ".png");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "browser-screenshots"));

  // The default folder is made, never followed: a link in its place leads out.
  std::filesystem::remove_all(root() / "browser-screenshots");
  std::filesystem::create_symlink("../elsewhere", root() / "browser-screenshots");
  auto through_link = resolve_screenshot_path(json::object(), workspace(), false);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error(), link_out("browser-screenshots"));
  EXPECT_TRUE(std::filesystem::is_empty(d.path() / "elsewhere"));

  // With no workspace there is nothing to resolve a relative path against, so even a plain file
  // name is refused.
  auto no_workspace = resolve_screenshot_path(json{{"outputPath", "a.png"}}, std::nullopt, false);
  ASSERT_FALSE(no_workspace.ok());
  EXPECT_TRUE(no_workspace.error().starts_with("This session does not have a workspace directory yet."));
}

TEST_F(ScreenshotPath, ChecksComeBeforeAnyProgramIsLookedFor) {
  // With nothing on PATH, a call that fails its checks still gives its own text...
  put_on_path(dir.path() / "empty-bin", true);
  // The absolute outputPath is the fault here. If node were looked for first, this call would
  // report the missing program instead of the path.
  auto bad = call("browser_automation", json{{"action", "screenshot"}, {"url", "http://a/"}, {"outputPath", "/a"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("File capabilities can only write relative paths")) << bad.error();

  // ...and one that passes learns that node is missing, naming the project folder.
  auto missing_node = call("browser_automation", json{{"action", "text"}, {"url", "http://a/"}}, true);
  ASSERT_FALSE(missing_node.ok());
  EXPECT_TRUE(missing_node.error().starts_with("浏览器自动化需要本机可用的 Node.js。")) << missing_node.error();
  EXPECT_TRUE(missing_node.error().ends_with("3. 回到项目目录 " + project().string() + " 后重试。"))
      << missing_node.error();
}

}  // namespace
