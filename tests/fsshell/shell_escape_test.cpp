// Ways out of the workspace through the restricted shell's own programs,
// tried through the real built-in with real curl, find, rg and ls children:
// each must be refused before anything starts, and what it aimed at outside
// must be untouched. Beside them, the ordinary uses that must keep working.
#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "fsshell_fixture.h"

namespace {

using fsshell_test::PublicLoopback;
using fsshell_test::WorkspaceTest;
namespace fs = std::filesystem;

std::string option_refused(const std::string& command, const std::string& option) {
  return "Option " + option + " is not allowed for " + command +
         ": only options known to be safe can be used (nothing that starts another program, follows links, "
         "deletes files, or reads or writes outside the authorized workspace).";
}

std::string address_refused(const std::string& argument) {
  return "curl can only fetch http:// or https:// addresses: " + argument;
}

std::string glob_refused(const std::string& argument) {
  return "curl addresses and file names cannot contain curly braces, square brackets or # (curl would expand them "
         "into other addresses and files): " +
         argument;
}

std::string internal_refused(const std::string& host, const std::string& address) {
  return "curl cannot fetch " + host + ": it leads to " + address +
         ", a loopback, private, link-local or other internal address. Only public addresses can be fetched.";
}

std::string unchecked_host(const std::string& address) {
  return "curl cannot fetch " + address +
         ": its host could not be checked (host names may use only letters, digits, dots and hyphens).";
}

const std::string kOutputRelative =
    "curl output path must be a relative path inside the authorized workspace; do not use /dev/null.";

json shell(const std::string& command, std::vector<std::string> args) {
  return json{{"command", command}, {"args", args}};
}

class ShellEscapes : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    dir.write("ws/payload.txt", "#!/bin/sh\necho pwned\n");
    dir.write("ws/victim/keep.txt", "keep");
    dir.write("ws/conf", "output = \"../wsplus/from-config.txt\"\n");
    server.on("GET", "/page", fakes::ScriptedResponse::text(200, "page body"));
    server.on("PUT", "/page", fakes::ScriptedResponse::text(200, "stored"));
  }

  std::string outside(const std::string& name) const { return (dir.path() / name).string(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string url() const { return origin() + "/page"; }

  fakes::FakeProvider server;
  // The fake server plays a public host, for the checks before curl starts
  // and for the run's proxy; names map to internal ranges.
  net::PublicForTesting public_server{server.port()};
  PublicLoopback loopback{{{"public.example", {"127.0.0.1"}},
                           {"internal.example", {"192.168.1.10"}},
                           {"mixed.example", {"127.0.0.1", "10.0.0.5"}}}};
};

TEST_F(ShellEscapes, EveryEscapeIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* what;
    json arguments;
    std::string error;
    std::string must_not_exist;  // a file the escape would have made outside (relative to the scratch folder)
  };
  const std::string secret_address = "file://" + outside("outside.txt");
  const std::string pwned_address = "file://" + outside("wsplus/pwned.sh");
  const std::vector<Case> cases = {
      // curl: --next starts a fresh option set without the http(s)-only limit.
      {"next reads a local file", shell("curl", {"-s", url(), "--next", secret_address}),
       address_refused(secret_address), ""},
      {"next uploads outside", shell("curl", {"-s", url(), "--next", "-T", "payload.txt", pwned_address}),
       address_refused(pwned_address), "wsplus/pwned.sh"},
      {"next with http only", shell("curl", {"-s", url(), "--next", url()}), option_refused("curl", "--next"), ""},
      {"short next", shell("curl", {"-s", url(), "-:", url()}), option_refused("curl", "-:"), ""},
      {"glob hides a scheme", shell("curl", {"{file,http}:///etc/passwd"}), address_refused("{file,http}:///etc/passwd"),
       ""},
      {"scheme without slashes", shell("curl", {"file:outside.txt"}), address_refused("file:outside.txt"), ""},
      {"other scheme in a value", shell("curl", {"--url", "dict://127.0.0.1:1/x"}),
       address_refused("dict://127.0.0.1:1/x"), ""},
      {"config file", shell("curl", {"-K", "conf", url()}), option_refused("curl", "-K"), "wsplus/from-config.txt"},
      {"config in a cluster", shell("curl", {"-sK", "conf", url()}), option_refused("curl", "-K"), ""},
      {"protocol option", shell("curl", {"--proto", "=all", url()}), option_refused("curl", "--proto"), ""},
      {"remote file name", shell("curl", {"-O", url()}), option_refused("curl", "-O"), ""},
      {"proxy", shell("curl", {"-x", "127.0.0.1:1", url()}), option_refused("curl", "-x"), ""},
      {"format names a file", shell("curl", {"-w", "%output{x.txt}", url()}),
       option_refused("curl", "--write-out %output{...}"), ""},
      // Globs would turn one address or name into others, outside included.
      {"glob names the output", shell("curl", {"-s", origin() + "/{" + outside("glob/x.txt") + "}", "-o", "#1"}),
       glob_refused(origin() + "/{" + outside("glob/x.txt") + "}"), "glob/x.txt"},
      {"glob output with folders made",
       shell("curl", {"-s", "--create-dirs", "-o", "#1", origin() + "/{" + outside("deep/er/x.txt") + "}"}),
       glob_refused("#1"), "deep"},
      {"glob uploads any file", shell("curl", {"-s", "-T", "{/etc/hostname}", url()}), glob_refused("{/etc/hostname}"),
       ""},
      {"range in an upload name", shell("curl", {"-s", "--upload-file", "payload[1-2].txt", url()}),
       glob_refused("payload[1-2].txt"), ""},
      {"glob in --url", shell("curl", {"--url", origin() + "/[1-3]"}), glob_refused(origin() + "/[1-3]"), ""},
      // Addresses inside this machine or its network, however spelt.
      {"another loopback address", shell("curl", {"-s", "http://127.0.0.2:" + std::to_string(server.port())}),
       internal_refused("127.0.0.2", "127.0.0.2"), ""},
      {"cloud metadata", shell("curl", {"-s", "http://169.254.169.254/latest/meta-data/"}),
       internal_refused("169.254.169.254", "169.254.169.254"), ""},
      {"decimal loopback", shell("curl", {"-s", "http://2130706434/"}), internal_refused("2130706434", "127.0.0.2"),
       ""},
      {"name of a private address", shell("curl", {"-s", "internal.example/x"}),
       internal_refused("internal.example", "192.168.1.10"), ""},
      {"one private address among public ones", shell("curl", {"-s", "https://mixed.example/"}),
       internal_refused("mixed.example", "10.0.0.5"), ""},
      {"user part hides the host", shell("curl", {"-s", "http://public.example@10.0.0.7/"}),
       internal_refused("10.0.0.7", "10.0.0.7"), ""},
      {"two user parts", shell("curl", {"-s", "http://a@b@public.example/"}),
       unchecked_host("http://a@b@public.example/"), ""},
      {"final dot", shell("curl", {"-s", "http://public.example./"}), unchecked_host("http://public.example./"), ""},
      {"redirects", shell("curl", {"-sSL", url()}), option_refused("curl", "-L"), ""},
      {"redirects long", shell("curl", {"--location", url()}), option_refused("curl", "--location"), ""},
      // A new file below a link to a folder outside lands outside.
      {"output through a folder link", shell("curl", {"-s", "-o", "dir_out/new.txt", url()}), kOutputRelative,
       "wsplus/new.txt"},
      {"headers through a folder link", shell("curl", {"-s", "-D", "dir_out/h.txt", url()}), shell_link_out("dir_out"),
       "wsplus/h.txt"},
      {"cookie jar through a folder link", shell("curl", {"-s", "-c", "dir_out/c.txt", url()}), shell_link_out("dir_out"),
       "wsplus/c.txt"},
      {"output through a dangling link", shell("curl", {"-s", "-o", "dangling", url()}), kOutputRelative,
       "nowhere.txt"},
      // find: writing, deleting, running and following links.
      {"fprint through a link", shell("find", {".", "-fprint", "dir_out/x.txt"}), option_refused("find", "-fprint"),
       "wsplus/x.txt"},
      {"fprintf", shell("find", {".", "-fprintf", "list.txt", "%p"}), option_refused("find", "-fprintf"), ""},
      {"fls", shell("find", {".", "-fls", "list.txt"}), option_refused("find", "-fls"), ""},
      {"delete", shell("find", {"victim", "-delete"}), option_refused("find", "-delete"), ""},
      {"follow links", shell("find", {"-L", ".", "-name", "f.txt"}), option_refused("find", "-L"), ""},
      {"follow word", shell("find", {".", "-follow", "-name", "f.txt"}), option_refused("find", "-follow"), ""},
      {"exec", shell("find", {".", "-exec", "cat", "{}", "+"}), option_refused("find", "-exec"), ""},
      {"execdir", shell("find", {".", "-execdir", "id", "{}", "+"}), option_refused("find", "-execdir"), ""},
      {"ok", shell("find", {".", "-ok", "id", "{}", "+"}), option_refused("find", "-ok"), ""},
      {"starting points from a file", shell("find", {"-files0-from", "conf"}), option_refused("find", "-files0-from"),
       ""},
      // rg: following links and running programs.
      {"rg follows links", shell("rg", {"-L", "f", "."}), option_refused("rg", "-L"), ""},
      {"rg follow in a cluster", shell("rg", {"-nL", "f"}), option_refused("rg", "-L"), ""},
      {"rg follow long", shell("rg", {"--follow", "f"}), option_refused("rg", "--follow"), ""},
      {"rg preprocessor", shell("rg", {"--pre", "cat", "x"}), option_refused("rg", "--pre"), ""},
      {"rg preprocessor attached", shell("rg", {"--pre=cat", "x"}), option_refused("rg", "--pre"), ""},
      {"rg decompressors", shell("rg", {"-z", "x"}), option_refused("rg", "-z"), ""},
      // ls: dereferencing lists folders outside.
      {"ls dereferences", shell("ls", {"-RL"}), option_refused("ls", "-L"), ""},
      {"ls dereference long", shell("ls", {"--dereference", "-R"}), option_refused("ls", "--dereference"), ""},
      {"ls abbreviated long", shell("ls", {"--deref"}), option_refused("ls", "--deref"), ""},
      {"ls command-line links", shell("ls", {"-H", "."}), option_refused("ls", "-H"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = call("shell_command", c.arguments);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), c.error);
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(fs::exists(dir.path() / c.must_not_exist));
    }
  }
  EXPECT_TRUE(server.requests().empty()) << "a refused command reached the network";
  EXPECT_TRUE(fs::exists(root() / "victim" / "keep.txt"));
}

TEST_F(ShellEscapes, ChineseRefusals) {
  auto option = call("shell_command", shell("find", {"victim", "-delete"}), true);
  ASSERT_FALSE(option.ok());
  EXPECT_EQ(option.error(),
            "find 不允许使用选项 -delete：只能使用已知安全的选项（不能启动其他程序、跟随链接、删除文件或读写授权工作目录以外的内容）");
  auto address = call("shell_command", shell("curl", {"file:///etc/passwd"}), true);
  ASSERT_FALSE(address.ok());
  EXPECT_EQ(address.error(), "curl 只能访问 http:// 或 https:// 地址：file:///etc/passwd");
}

// What the programs are for keeps working, option values that look like
// options included.
TEST_F(ShellEscapes, OrdinaryUsesStillRun) {
  server.on("GET", "/moved", fakes::ScriptedResponse::redirect(302, url()));
  struct Case {
    json arguments;
    std::string stdout_has;
  };
  const std::vector<Case> cases = {
      {shell("curl", {"-sS", url()}), "stdout:\npage body"},
      {shell("curl", {"-sSi", origin() + "/moved"}), "302"},
      {shell("curl", {"-s", "-H", "Accept: text/html", "-w", "%{http_code}", "-m5", url()}), "page body200"},
      {shell("curl", {"-s", "-o", "sub/out.html", url()}), "Exit code: 0"},
      {shell("curl", {"-s", "-T", "payload.txt", url()}), "stdout:\nstored"},
      {shell("curl", {"-s", "127.0.0.1:" + std::to_string(server.port()) + "/page"}), "stdout:\npage body"},
      {shell("curl", {"-s", "--create-dirs", "-o", "made/new/out.html", url()}), "Exit code: 0"},
      {shell("rg", {"-n", "alpha"}), "a.txt:1:alpha"},
      {shell("rg", {"-e", "-L", "--glob", "*.txt", "."}), "Exit code: 1"},
      {shell("rg", {"--no-heading", "-i", "ALPHA", "--", "a.txt"}), "stdout:\nalpha"},
      {shell("find", {".", "-maxdepth", "1", "-name", "a.*", "-type", "f"}), "stdout:\n./a.txt"},
      {shell("find", {"sub", "-name", "-L", "-o", "-name", "b.txt", "-print"}), "stdout:\nsub/b.txt"},
      {shell("ls", {"-la", "--color=never", "sub"}), "b.txt"},
      {shell("ls", {"-1", "-I", "*.txt", "sub"}), "Exit code: 0"},
      {shell("cat", {"-n", "--", "a.txt"}), "1\talpha"},
      {shell("pwd", {"-P"}), "stdout:\n" + root().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto result = call("shell_command", c.arguments);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(result->find(c.stdout_has), std::string::npos) << result.value();
  }
  EXPECT_EQ(tools_test::read_file(root() / "sub" / "out.html"), "page body");
  EXPECT_EQ(tools_test::read_file(root() / "made" / "new" / "out.html"), "page body");
  auto uploads = server.requests_to("PUT", "/page");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "#!/bin/sh\necho pwned\n");
}

}  // namespace
