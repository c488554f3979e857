// Paths a run may read but not change inside a folder it may write, in the
// run's own root and in the fallback: each stays as it was however it is
// named, one kept inside another stays kept, and the rest of the folder
// stays writable as far as each mode allows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "support/run_modes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Appends to each file named (or makes a file in each folder named, renames
// "a -> b", removes "rm a", makes the folder "mk a") and prints {path: "ok"
// or the errno}.
constexpr const char* kProbe = R"(import json, os, sys
out = {}
for path in json.loads(sys.argv[1]):
    try:
        if path.startswith("rm "):
            os.remove(path[3:])
        elif path.startswith("mk "):
            os.mkdir(path[3:])
        elif " -> " in path:
            source, target = path.split(" -> ")
            os.rename(source, target)
        elif os.path.isdir(path):
            with open(os.path.join(path, "planted"), "w") as f:
                f.write("x")
        else:
            with open(path, "a") as f:
                f.write("x")
        out[path] = "ok"
    except OSError as error:
        out[path] = error.errno
print(json.dumps(out))
)";

class ReadOnlyWithin : public testing::TestWithParam<support::RunMode> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    if (const std::string skip = support::apply_run_mode(GetParam()); !skip.empty()) GTEST_SKIP() << skip;
    root_ = support::make_dir_outside_tmp("read-only-within");
    ws_ = root_ / "ws";
    for (const char* file : {"top.txt", "free.txt", "meta/inner/deep.txt", "meta/other.txt", "tools/srv.js",
                             "tools/other.txt", "sub/x.txt", "docs/index.md"}) {
      fs::create_directories((ws_ / file).parent_path());
      std::ofstream(ws_ / file) << "mine";
    }
    fs::create_directories(ws_ / "meta" / "inner" / "folder");
    fs::create_symlink("top.txt", ws_ / "link.txt");
  }
  void TearDown() override {
    support::clear_run_mode();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  json probe(const std::vector<fs::path>& kept, const std::vector<fs::path>& tried) {
    const int held = ::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    confinement::Rules rules;
    rules.writable_held = {{held, ws_}};
    rules.read_only_within = kept;
    auto ruleset = confinement::Ruleset::create(rules);
    ::close(held);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    json paths = json::array();
    for (const auto& path : tried) paths.push_back(path.string());
    process::Command command({"/usr/bin/python3", "-c", kProbe, paths.dump()});
    command.cwd = ws_;
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    if (!output.ok()) return {};
    auto parsed = jsonx::parse(output->stdout_bytes);
    EXPECT_TRUE(parsed.ok()) << output->stdout_bytes << output->stderr_bytes;
    return parsed.ok() ? parsed.value() : json{};
  }

  fs::path root_;
  fs::path ws_;
};

TEST_P(ReadOnlyWithin, KeptPathsStayAsTheyWereAndTheRestIsWritable) {
  // meta/inner/deep.txt lies inside meta, kept as a whole; a link among the
  // kept paths is kept as itself and its target by its own rules.
  const std::vector<fs::path> kept = {ws_ / "meta/inner/deep.txt", ws_ / "meta", ws_ / "tools/srv.js",
                                      ws_ / "top.txt", ws_ / "link.txt", ws_ / "gone.txt", root_ / "outside.txt"};
  const std::vector<fs::path> refused = {ws_ / "meta/inner/deep.txt", ws_ / "meta/inner/folder", ws_ / "meta",
                                         ws_ / "meta/other.txt", ws_ / "tools/srv.js", ws_ / "top.txt",
                                         ws_ / "link.txt"};
  // A file moved from one folder to another keeps working where both are
  // the run's.
  const fs::path moved = (ws_ / "sub/x.txt").string() + " -> " + (ws_ / "docs/moved.txt").string();
  const std::vector<fs::path> allowed = {ws_ / "free.txt", ws_ / "sub", ws_ / "sub/x.txt", ws_ / "tools/other.txt",
                                         moved};
  std::vector<fs::path> tried = refused;
  tried.insert(tried.end(), allowed.begin(), allowed.end());
  const json found = probe(kept, tried);
  ASSERT_TRUE(found.is_object()) << found.dump();
  for (const auto& path : refused) {
    EXPECT_TRUE(found[path.string()] == EROFS || found[path.string()] == EACCES) << path << ": " << found[path.string()];
  }
  for (const auto& path : allowed) EXPECT_EQ(found[path.string()], "ok") << path;
  for (const char* file : {"top.txt", "meta/inner/deep.txt", "meta/other.txt", "tools/srv.js"}) {
    std::ifstream in(ws_ / file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "mine") << file;
  }
  EXPECT_FALSE(fs::exists(ws_ / "meta/inner/folder/planted"));
  EXPECT_FALSE(fs::exists(ws_ / "gone.txt"));
}

TEST_P(ReadOnlyWithin, AKeptLinkAndANameNotThereYetStayAsTheyAre) {
  // The link itself is kept, not only where it leads: it can be neither
  // removed nor renamed over (and so not pointed elsewhere). A name not
  // there yet cannot be made; the folder that would hold it takes no new
  // names at all, nor, where a name not there yet is kept, the folders on
  // the way, in either mode.
  const std::vector<fs::path> kept = {ws_ / "link.txt", ws_ / "sub/not-yet", ws_ / "docs/later/deeper"};
  const std::string ws = ws_.string();
  const std::vector<fs::path> refused = {"rm " + ws + "/link.txt", ws + "/free.txt -> " + ws + "/link.txt",
                                         "mk " + ws + "/sub/not-yet", "mk " + ws + "/docs/later",
                                         "mk " + ws + "/sub/other"};
  const std::vector<fs::path> allowed = {ws_ / "sub/x.txt", ws_ / "docs/index.md", ws_ / "meta/other.txt",
                                         "mk " + ws + "/meta/made"};
  std::vector<fs::path> tried = refused;
  tried.insert(tried.end(), allowed.begin(), allowed.end());
  const json found = probe(kept, tried);
  ASSERT_TRUE(found.is_object()) << found.dump();
  for (const auto& path : refused) {
    const json& result = found[path.string()];
    EXPECT_TRUE(result == EBUSY || result == EACCES || result == EROFS) << path << ": " << result;
  }
  for (const auto& path : allowed) EXPECT_EQ(found[path.string()], "ok") << path;
  EXPECT_EQ(fs::read_symlink(ws_ / "link.txt"), "top.txt");
  EXPECT_TRUE(fs::exists(ws_ / "free.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "sub/not-yet"));
  EXPECT_FALSE(fs::exists(ws_ / "docs/later"));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, ReadOnlyWithin, support::every_run_mode(), support::run_mode_name);

}  // namespace
