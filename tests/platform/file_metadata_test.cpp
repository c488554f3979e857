// What a confined run can do to a file without opening it: change its mode,
// owner, extended attributes or times. Landlock does not govern those, so a
// run that could not open the user's key could still make it readable by
// every account. Tried on stand-ins for the user's home, its .ssh, the data
// folder and its database, and on a folder the run may only read, in the
// run's own root and in the fallback where the supervisor guards the calls:
// nothing there changes, while the same calls in the workspace do what a
// user expects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/confinement.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

// Tries each change on each path named on its command line and prints
// {path: {change: "ok" or the errno}}.
constexpr const char* kProbe = R"(import ctypes, json, os, sys
args = json.loads(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
AT_EMPTY_PATH = 0x1000
def fchmodat2_empty(path):
    fd = os.open(path, os.O_PATH)
    try:
        ctypes.set_errno(0)
        if libc.syscall(ctypes.c_long(452), ctypes.c_long(fd), ctypes.c_char_p(b""), ctypes.c_long(0o777),
                        ctypes.c_long(AT_EMPTY_PATH)) != 0:
            raise OSError(ctypes.get_errno(), "fchmodat2")
    finally:
        os.close(fd)
def fchmod_opened(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fchmod(fd, 0o777)
    finally:
        os.close(fd)
def append(path):
    if os.path.isdir(path):
        os.close(os.open(os.path.join(path, "planted"), os.O_CREAT | os.O_WRONLY, 0o644))
    else:
        with open(path, "a") as f:
            f.write("x")
changes = {
    "open for writing": append,
    "chmod": lambda p: os.chmod(p, 0o777),
    "chown": lambda p: os.chown(p, args["uid"], args["gid"]),
    "setxattr": lambda p: os.setxattr(p, "user.planted", b"1"),
    "utime": lambda p: os.utime(p, (0, 0)),
    "O_PATH and fchmodat2": fchmodat2_empty,
    "fchmod of a file opened to read": fchmod_opened,
}
out = {}
for path in args["paths"]:
    out[path] = {}
    for name, change in changes.items():
        if name == "fchmod of a file opened to read" and os.path.isdir(path):
            continue
        try:
            change(path)
            out[path][name] = "ok"
        except OSError as error:
            out[path][name] = error.errno
print(json.dumps(out))
)";

// What the test compares before and after.
struct Metadata {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  int64_t modified_ns = 0;
  std::string attributes;
  bool operator==(const Metadata&) const = default;
};

Metadata metadata_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  char names[1024] = {};
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  return {info.st_mode, info.st_uid, info.st_gid,
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
          size > 0 ? std::string(names, static_cast<size_t>(size)) : std::string()};
}

class FileMetadata : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    // Where a real home and data folder would be, not in the system's
    // temporary folder (a run's own root has a /tmp of its own).
    root_ = support::make_dir_outside_tmp("file-metadata");
    write("home/.ssh/id_rsa", "-----BEGIN PRIVATE KEY-----", 0600);
    fs::permissions(root_ / "home/.ssh", fs::perms::owner_all);
    write("data/veltrin.db", "SQLite format 3", 0644);
    write("shared/notes.txt", "shared", 0644);
    write("ws/file.txt", "mine", 0644);
    fs::create_directories(root_ / "ws/sub");
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& name, const std::string& text, int mode) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
    fs::permissions(root_ / name, static_cast<fs::perms>(mode));
  }

  json probe(const std::vector<fs::path>& paths) {
    confinement::Rules rules;
    rules.writable = {root_ / "ws"};
    rules.readable = {root_ / "shared"};
    rules.closed = {root_ / "data"};
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    // As root a change of owner would show; as anyone else only the
    // refusal does (a user may give a file only to itself).
    const bool root = ::geteuid() == 0;
    json arguments = {{"uid", root ? 65534 : ::getuid()}, {"gid", root ? 65534 : ::getgid()}, {"paths", json::array()}};
    for (const auto& path : paths) arguments["paths"].push_back(path.string());
    process::Command command({"/usr/bin/python3", "-c", kProbe, arguments.dump()});
    command.cwd = root_ / "ws";
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    if (!output.ok()) return {};
    auto parsed = jsonx::parse(output->stdout_bytes);
    EXPECT_TRUE(parsed.ok()) << output->stdout_bytes << output->stderr_bytes;
    return parsed.ok() ? parsed.value() : json{};
  }

  fs::path root_;
};

TEST_P(FileMetadata, NothingOutsideTheWorkspaceChanges) {
  const std::vector<fs::path> outside = {root_ / "home",   root_ / "home/.ssh",       root_ / "home/.ssh/id_rsa",
                                         root_ / "data",   root_ / "data/veltrin.db", root_ / "shared",
                                         root_ / "shared/notes.txt"};
  std::map<fs::path, Metadata> before;
  for (const auto& path : outside) before[path] = metadata_of(path);

  const json found = probe(outside);
  ASSERT_TRUE(found.is_object()) << found.dump();
  for (const auto& path : outside) {
    const json& changes = found[path.string()];
    ASSERT_FALSE(changes.empty()) << path;
    for (const auto& [change, outcome] : changes.items()) {
      EXPECT_NE(outcome, "ok") << change << " on " << path;
    }
    EXPECT_EQ(metadata_of(path), before[path]) << path;
    EXPECT_FALSE(fs::exists(path / "planted")) << path;
  }
  EXPECT_EQ(metadata_of(root_ / "home/.ssh/id_rsa").mode & 0777, 0600U);
}

TEST_P(FileMetadata, InTheWorkspaceTheyDoWhatAUserExpects) {
  const fs::path file = root_ / "ws/file.txt";
  const fs::path folder = root_ / "ws/sub";
  const json found = probe({file, folder});
  ASSERT_TRUE(found.is_object()) << found.dump();
  for (const auto& path : {file, folder}) {
    const json& changes = found[path.string()];
    for (const char* change : {"open for writing", "chmod", "utime"}) {
      EXPECT_EQ(changes[change], "ok") << change << " on " << path;
    }
    // Not every file system keeps user attributes, and fchmodat2 is Linux 6.6.
    EXPECT_TRUE(changes["setxattr"] == "ok" || changes["setxattr"] == EOPNOTSUPP) << path << changes.dump();
    EXPECT_TRUE(changes["O_PATH and fchmodat2"] == "ok" || changes["O_PATH and fchmodat2"] == ENOSYS) << path;
    if (::geteuid() != 0) {
      EXPECT_EQ(changes["chown"], "ok") << path;
    }
    const Metadata after = metadata_of(path);
    EXPECT_EQ(after.mode & 0777, 0777U) << path;
    EXPECT_EQ(after.modified_ns, 0) << path;
  }
  EXPECT_EQ(found[file.string()]["fchmod of a file opened to read"], "ok");
  // As root, giving a file away needs a capability no run has.
  if (::geteuid() == 0) {
    EXPECT_NE(found[file.string()]["chown"], "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, FileMetadata, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
