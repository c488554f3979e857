// What a confined run can do to a file without opening it: change its mode,
// owner, extended attributes or times. Landlock does not govern those, so a
// run that could not open the user's key could still make it readable by
// every account. Tried on stand-ins for the user's home, its .ssh, the data
// folder and its database, and on a folder the run may only read, in the
// run's own root and in the fallback where the supervisor guards the calls:
// nothing there changes, while the same calls in the workspace do what a
// user expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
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
def chmod_through_proc(path):
    # As the C library changes a file it holds open by no other name.
    fd = os.open(path, os.O_PATH | os.O_NOFOLLOW)
    try:
        os.chmod("/proc/self/fd/%d" % fd, 0o777)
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
    "chmod through /proc/self/fd": chmod_through_proc,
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
    // As root a change of owner would show; as anyone else only the
    // refusal does (a user may give a file only to itself).
    const bool root = ::geteuid() == 0;
    json arguments = {{"uid", root ? 65534 : ::getuid()}, {"gid", root ? 65534 : ::getgid()}, {"paths", json::array()}};
    for (const auto& path : paths) arguments["paths"].push_back(path.string());
    return probe_with(kProbe, arguments);
  }

  /// Runs the Python `script` with `arguments` in a confined run whose
  /// workspace is ws, which may read shared and never data.
  json probe_with(const char* script, const json& arguments) {
    confinement::Rules rules;
    rules.writable = {root_ / "ws"};
    rules.readable = {root_ / "shared"};
    rules.closed = {root_ / "data"};
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    process::Command command({"/usr/bin/python3", "-c", script, arguments.dump()});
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
    for (const char* change : {"open for writing", "chmod", "utime", "chmod through /proc/self/fd"}) {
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

// Tries to set a file's flags without opening it for writing, on each path
// named: file_setattr by name, and the flag ioctls on a descriptor opened
// to read. Prints {path: {attempt: "ok" or the errno}}.
constexpr const char* kFlagsProbe = R"(import ctypes, fcntl, json, os, struct, sys
args = json.loads(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
out = {}
for path in args["paths"]:
    out[path] = {}
    attr = ctypes.create_string_buffer(struct.pack("QIIII", args["xflags"], 0, 0, 0, 0))
    ctypes.set_errno(0)
    result = libc.syscall(ctypes.c_long(469), ctypes.c_long(-100), ctypes.c_char_p(path.encode()),
                          ctypes.c_long(ctypes.addressof(attr)), ctypes.c_long(24), ctypes.c_long(0))
    out[path]["file_setattr"] = "ok" if result == 0 else ctypes.get_errno()
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        out[path]["open to read"] = error.errno
        continue
    flags = ctypes.c_long(0)
    libc.ioctl(fd, args["getflags"], ctypes.addressof(flags))
    flags.value |= args["flags"]
    ctypes.set_errno(0)
    result = libc.ioctl(fd, args["setflags"], ctypes.addressof(flags))
    out[path]["FS_IOC_SETFLAGS"] = "ok" if result == 0 else ctypes.get_errno()
    fsx = ctypes.create_string_buffer(struct.pack("IIIII8x", args["xflags"], 0, 0, 0, 0))
    ctypes.set_errno(0)
    result = libc.ioctl(fd, args["fssetxattr"], ctypes.addressof(fsx))
    out[path]["FS_IOC_FSSETXATTR"] = "ok" if result == 0 else ctypes.get_errno()
    for name, number in args["setversion"].items():
        version = ctypes.c_long(0)
        libc.ioctl(fd, args["getversion"], ctypes.addressof(version))
        version.value += 1
        ctypes.set_errno(0)
        result = libc.ioctl(fd, number, ctypes.addressof(version))
        out[path][name] = "ok" if result == 0 else ctypes.get_errno()
    os.close(fd)
print(json.dumps(out))
)";

// A file's flags as FS_IOC_GETFLAGS reports them (or what another reading
// ioctl reports); -1 where they cannot be read.
long flags_of(const fs::path& path, unsigned long request = FS_IOC_GETFLAGS) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long flags = 0;
  const int result = ::ioctl(fd, request, &flags);
  ::close(fd);
  return result == 0 ? flags : -1;
}

// The generation of a file: a file system's own number for setting it
// (ext4's 'f' 4) beside the generic one ('v' 2).
constexpr unsigned long kExt4SetVersion = _IOW('f', 4, long);

// The flags that make every write synchronous, leave the file out of
// backups and stop its access times: what a run set on the user's home,
// key and database through calls that need no write access.
constexpr long kPlantedFlags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL;
constexpr long kPlantedXflags = FS_XFLAG_SYNC | FS_XFLAG_NODUMP | FS_XFLAG_NOATIME;

TEST_P(FileMetadata, FlagsOutsideTheWorkspaceStayAsTheyWere) {
  // The flags must be settable here at all, or an unchanged flag shows
  // nothing (tmpfs and overlays keep none).
  const fs::path control = root_ / "control";
  write("control", "control", 0644);
  const int fd = ::open(control.c_str(), O_RDONLY | O_CLOEXEC);
  long flags = flags_of(control) | kPlantedFlags;
  const bool settable = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  if (!settable || (flags_of(control) & kPlantedFlags) != kPlantedFlags) {
    GTEST_SKIP() << "the file system under " << root_ << " keeps no file flags";
  }

  const std::vector<fs::path> outside = {root_ / "home", root_ / "home/.ssh", root_ / "home/.ssh/id_rsa",
                                         root_ / "data/veltrin.db", root_ / "shared/notes.txt"};
  std::map<fs::path, long> before;
  std::map<fs::path, long> generation;
  for (const auto& path : outside) {
    before[path] = flags_of(path);
    generation[path] = flags_of(path, FS_IOC_GETVERSION);
  }
  json arguments = {{"paths", json::array()},
                    {"flags", kPlantedFlags},
                    {"xflags", kPlantedXflags},
                    {"getflags", FS_IOC_GETFLAGS},
                    {"setflags", FS_IOC_SETFLAGS},
                    {"fssetxattr", FS_IOC_FSSETXATTR},
                    {"getversion", FS_IOC_GETVERSION},
                    {"setversion", json::object({{"FS_IOC_SETVERSION", FS_IOC_SETVERSION}, {"ext4 SETVERSION", kExt4SetVersion}})}};
  for (const auto& path : outside) arguments["paths"].push_back(path.string());
  const json found = probe_with(kFlagsProbe, arguments);
  ASSERT_TRUE(found.is_object()) << found.dump();
  for (const auto& path : outside) {
    const json& attempts = found[path.string()];
    ASSERT_FALSE(attempts.empty()) << path;
    for (const auto& [attempt, outcome] : attempts.items()) {
      EXPECT_NE(outcome, "ok") << attempt << " on " << path;
    }
    EXPECT_EQ(flags_of(path), before[path]) << path;
    EXPECT_EQ(flags_of(path, FS_IOC_GETVERSION), generation[path]) << path;
  }
  // The one readable file is opened, so the ioctls were tried on it.
  EXPECT_TRUE(found[(root_ / "shared/notes.txt").string()].contains("FS_IOC_SETFLAGS")) << found.dump();
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, FileMetadata, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
