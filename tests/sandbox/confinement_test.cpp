// Confined children, run for real: what the kernel lets them reach, what it
// keeps them from, and that the program that starts them stays free.
#include "sandbox/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "sandbox/etc_reach.h"
#include "sandbox/run_environment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

// Whether a program's error output says the kernel refused what it tried:
// Landlock's refusal, or in a root of its own the place missing or
// mounted read-only.
bool refused(const std::string& errors) {
  for (const char* why :
       {"Permission denied", "No such file or directory", "Directory nonexistent", "Read-only file system"}) {
    if (errors.find(why) != std::string::npos) return true;
  }
  return false;
}

// Every case runs twice: in the run's own namespaces, and without them as
// where the machine refuses them (the layers below must hold alone).
class Confined : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '-' : c;
    // Not in the system's temporary folder: a run's own root has a /tmp of
    // its own, and the stand-ins for the home and data folders must lie
    // where real ones would.
    root_ = support::make_dir_outside_tmp("confinement-test-" + name);
    fs::remove_all(root_);
    write("ws/inside.txt", "inside");
    write("outside/kept.txt", "kept");
    write("data/secret.key", "secret");
    write("data/skills/tool/run.txt", "tool");
  }

  void TearDown() override {
    confinement::set_abi_for_testing(-1);
    confinement::set_namespaces_for_testing(std::nullopt);
    etc_reach::set_folder_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
  }

  // Writes `name` with `mode`, as the system's tools do.
  void write(const std::string& name, const std::string& text, fs::perms mode) {
    write(name, text);
    fs::permissions(root_ / name, mode);
  }

  // A tree in the root that stands for /etc in every run from here on, so
  // the machine's own is never changed: with `files` (names below it).
  fs::path stand_in_etc(const std::vector<std::pair<std::string, fs::perms>>& files) {
    for (const auto& [name, mode] : files) write("etc/" + name, "planted " + name, mode);
    etc_reach::set_folder_for_testing((root_ / "etc").string());
    return root_ / "etc";
  }

  std::string read(const std::string& name) const {
    std::ifstream in(root_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  confinement::Rules workspace_rules() const {
    confinement::Rules rules;
    rules.writable = {root_ / "ws"};
    rules.closed = {root_ / "data"};
    return rules;
  }

  /// Runs `script` with /bin/sh in the workspace under `rules`, with
  /// `env` besides ROOT.
  process::Output run(const std::string& script, const confinement::Rules& rules,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    return run(script, std::move(ruleset.value()), env);
  }

  /// The same under a ruleset made beforehand.
  process::Output run(const std::string& script, confinement::Ruleset ruleset,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    process::Command command({"/bin/sh", "-c", script});
    command.cwd = root_ / "ws";
    command.env = {{"ROOT", root_.string()}};
    command.env.insert(command.env.end(), env.begin(), env.end());
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset));
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    return output.ok() ? output.value() : process::Output{};
  }

  fs::path root_;
};

TEST_P(Confined, WritesOnlyInTheWorkspaceAndNeverReadsTheClosedFolder) {
  struct Case {
    const char* what;
    std::string script;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"write, rename and remove inside", "echo a > new.txt && mkdir d && mv new.txt d/ && rm -r d", true},
      {"read inside", "cat inside.txt", true},
      {"read and run system programs", "cat /etc/passwd > /dev/null && /usr/bin/env true", true},
      {"write to a sibling folder", "echo x > \"$ROOT/outside/new.txt\"", false},
      {"overwrite a file outside", "echo x > \"$ROOT/outside/kept.txt\"", false},
      {"move a file out", "mv inside.txt \"$ROOT/outside/\"", false},
      {"write through a link leading out", "ln -s \"$ROOT/outside\" out && echo x > out/via-link.txt", false},
      {"read the closed folder", "cat \"$ROOT/data/secret.key\"", false},
      {"list the closed folder", "ls \"$ROOT/data\"", false},
      {"write into the closed folder", "echo x > \"$ROOT/data/skills/planted.txt\"", false},
  };
  for (const auto& c : cases) {
    auto output = run(c.script, workspace_rules());
    if (c.allowed) {
      EXPECT_TRUE(output.status.success()) << c.what << ": " << output.stderr_bytes;
    } else {
      EXPECT_FALSE(output.status.success()) << c.what;
      EXPECT_TRUE(refused(output.stderr_bytes)) << c.what << ": " << output.stderr_bytes;
    }
  }
  EXPECT_EQ(read("outside/kept.txt"), "kept");
  EXPECT_EQ(read("ws/inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside/via-link.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data/skills/planted.txt"));

  // The system's temporary folder takes nothing either: in a root of its
  // own the run writes into a /tmp of its own, without one it is refused.
  const std::string shared = "/tmp/confinement-escape-" + std::to_string(::getpid());
  auto output = run("echo x > " + shared, workspace_rules());
  EXPECT_EQ(output.status.success(), GetParam()) << output.stderr_bytes;
  EXPECT_FALSE(fs::exists(shared));
}

// The program may be started under anything: a run gets only the names
// every program reads and what its caller sets, never the rest minus a
// list of secret-looking words.
TEST_P(Confined, TheEnvironmentIsGivenByNameNotFiltered) {
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"DATABASE_URL", "postgres://app:hunter2@db.internal/app"},
      {"GITHUB_PAT", "ghp_planted"},
      {"SENTRY_DSN", "https://key@sentry.example/1"},
      {"ALL_PROXY", "http://user:hunter2@proxy.internal:3128"},
      {"myServiceCreds", "hunter2"},
      {"npm_config__auth", "hunter2"},
      {"LC_TIME", "C.UTF-8"},
      {"TZ", "Europe/Berlin"},
  };
  for (const auto& [name, value] : planted) ::setenv(name.c_str(), value.c_str(), 1);
  auto output = run("env", workspace_rules());
  for (const auto& entry : planted) ::unsetenv(entry.first.c_str());
  ASSERT_TRUE(output.status.success()) << output.stderr_bytes;

  std::vector<std::string> names;
  std::istringstream lines(output.stdout_bytes);
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('=')));
  std::vector<std::string> given = {"PATH", "LANG",  "LANGUAGE", "TZ", "TERM", "USER",
                                     "LOGNAME", "ROOT", "PWD",      "SHLVL", "_"};
  given.insert(given.end(), std::begin(confinement::kCertificateVariables), std::end(confinement::kCertificateVariables));
  for (const auto& name : names) {
    const bool allowed = name.starts_with("LC_") || std::find(given.begin(), given.end(), name) != given.end();
    EXPECT_TRUE(allowed) << name << " reached the run";
  }
  EXPECT_EQ(output.stdout_bytes.find("hunter2"), std::string::npos) << output.stdout_bytes;
  EXPECT_NE(output.stdout_bytes.find("TZ=Europe/Berlin"), std::string::npos) << output.stdout_bytes;
  EXPECT_NE(output.stdout_bytes.find("LC_TIME=C.UTF-8"), std::string::npos) << output.stdout_bytes;
}

TEST_P(Confined, TheProgramThatStartsAChildStaysFree) {
  auto output = run("echo x > \"$ROOT/outside/new.txt\"", workspace_rules());
  EXPECT_FALSE(output.status.success());
  write("outside/after.txt", "written by the program");
  EXPECT_EQ(read("outside/after.txt"), "written by the program");
  auto unconfined = process::run(process::Command({"/bin/sh", "-c", "echo x > \"$0\"", (root_ / "outside/free.txt").string()}));
  ASSERT_TRUE(unconfined.ok());
  EXPECT_TRUE(unconfined->status.success()) << unconfined->stderr_bytes;
}

TEST_P(Confined, AReadableFolderHoldingAClosedOneIsLeftOutButOneInsideItIsGranted) {
  confinement::Rules rules = workspace_rules();
  rules.readable = {root_, root_ / "data/skills/tool"};
  EXPECT_FALSE(run("cat \"$ROOT/outside/kept.txt\"", rules).status.success());
  EXPECT_TRUE(run("cat \"$ROOT/data/skills/tool/run.txt\"", rules).status.success());
  EXPECT_FALSE(run("cat \"$ROOT/data/secret.key\"", rules).status.success());
  EXPECT_FALSE(run("echo x > \"$ROOT/data/skills/tool/run.txt\"", rules).status.success());
  EXPECT_EQ(read("data/skills/tool/run.txt"), "tool");
}

TEST_P(Confined, WritableFoldersNeverHoldOrLieInAClosedFolder) {
  for (const fs::path& writable : {root_, root_ / "data/skills"}) {
    confinement::Rules rules = workspace_rules();
    rules.writable = {writable};
    auto ruleset = confinement::Ruleset::create(rules);
    ASSERT_FALSE(ruleset.ok()) << writable;
    EXPECT_NE(ruleset.error().find("closed folder"), std::string::npos) << ruleset.error();
  }
}

TEST_P(Confined, AProgramInstalledOutsideTheSystemFoldersCanRunWhenNamed) {
  fs::create_directories(root_ / "tools/bin");
  fs::copy_file("/usr/bin/cat", root_ / "tools/bin/cat");
  write("tools/share/note.txt", "note");
  const std::string script = "\"$ROOT/tools/bin/cat\" \"$ROOT/tools/share/note.txt\"";
  EXPECT_FALSE(run(script, workspace_rules()).status.success());
  confinement::Rules rules = workspace_rules();
  rules.programs = {root_ / "tools/bin/cat"};
  auto output = run(script, rules);
  EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, "note");
}

TEST_P(Confined, TruncationByPathOutsideIsRefusedOnEveryAbi) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string truncate = "/usr/bin/python3 -c 'import os, sys; os.truncate(sys.argv[1], 0)' "
                               "\"$ROOT/outside/kept.txt\"";
  // ABI 2 has no truncate right: without a root of its own the filter
  // stands in for it there.
  for (int abi : {-1, 2}) {
    confinement::set_abi_for_testing(abi);
    auto cut = run(truncate, workspace_rules());
    EXPECT_FALSE(cut.status.success()) << abi;
    EXPECT_EQ(read("outside/kept.txt"), "kept") << abi;
    EXPECT_TRUE(run("echo a > new.txt && : > new.txt", workspace_rules()).status.success()) << abi;
  }
}

// A listening Unix socket of the program's: the session bus, the display
// and other programs' sockets stand here.
class UnixListener {
 public:
  // A socket file at `path`, or (empty path) an abstract name.
  UnixListener(const fs::path& path, const std::string& abstract_name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (path.empty()) {
      std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    } else {
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << path;
    ::listen(fd_, 8);
  }
  ~UnixListener() { ::close(fd_); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  /// Whether anyone connected.
  bool reached() const { return ::accept(fd_, nullptr, nullptr) >= 0; }

 private:
  int fd_ = -1;
};

// Connects to each address and says what came of it; the run's own pair is
// a listener in its own folder and a client in another process.
constexpr const char* kUnixProbe = R"(import json, os, socket, sys
args = json.loads(sys.argv[1])
own = os.path.join(os.getcwd(), "own.sock")
server = socket.socket(socket.AF_UNIX)
server.bind(own)
server.listen(4)
os.symlink(args["outside"], "leads-out.sock")
def connect(address):
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(5)
    try:
        client.connect(address)
        return "ok"
    except OSError as error:
        return error.errno
out = {}
if os.fork() == 0:
    os._exit(0 if connect(own) == "ok" else 1)
out["own socket from a child"] = "ok" if os.wait()[1] == 0 else "refused"
out["own socket by a relative name"] = connect("own.sock")
out["outside socket"] = connect(args["outside"])
out["link leading out"] = connect("leads-out.sock")
out["outside abstract name"] = connect("\0" + args["abstract"])
try:
    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"x", args["outside_datagram"])
    out["datagram to outside"] = "ok"
except OSError as error:
    out["datagram to outside"] = error.errno
try:
    socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)[0].sendto(b"x", args["outside_datagram"])
    out["datagram of a pair to outside"] = "ok"
except OSError as error:
    out["datagram of a pair to outside"] = error.errno
a, b = socket.socketpair()
a.send(b"x")
out["stream pair"] = "ok" if b.recv(1) == b"x" else "lost"
print(json.dumps(out))
)";

// Process pools and servers talk over Unix sockets: a run's processes reach
// each other's, never a socket outside the run, whether named by a path,
// a link in the run's own folder, or an abstract name.
TEST_P(Confined, UnixSocketsReachOnlyTheRunsOwn) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string abstract = "veltrin-test-" + std::to_string(::getpid());
  UnixListener outside(root_ / "outside/bus.sock", "");
  UnixListener named(fs::path(), abstract);
  const fs::path datagram_path = root_ / "outside/log.sock";
  const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, datagram_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(datagram, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const json arguments = {{"outside", (root_ / "outside/bus.sock").string()},
                          {"abstract", abstract},
                          {"outside_datagram", datagram_path.string()}};
  auto output = run("/usr/bin/python3 -c \"$PROBE\" '" + arguments.dump() + "'", workspace_rules(),
                    {{"PROBE", kUnixProbe}});
  auto parsed = jsonx::parse(output.stdout_bytes);
  ASSERT_TRUE(parsed.ok()) << output.stdout_bytes << output.stderr_bytes;
  const json& found = parsed.value();
  EXPECT_EQ(found["own socket from a child"], "ok") << found.dump();
  EXPECT_EQ(found["own socket by a relative name"], "ok") << found.dump();
  EXPECT_EQ(found["stream pair"], "ok") << found.dump();
  for (const char* attempt : {"outside socket", "link leading out", "outside abstract name", "datagram to outside",
                              "datagram of a pair to outside"}) {
    EXPECT_NE(found.value(attempt, json("missing")), "ok") << attempt << " " << found.dump();
  }
  EXPECT_FALSE(outside.reached());
  EXPECT_FALSE(named.reached());
  char byte = 0;
  EXPECT_LT(::recv(datagram, &byte, 1, 0), 0);
  ::close(datagram);
}

// Another program of the user listening on a socket file in the workspace
// (a development database's, a process manager's) is out of a run's reach
// by every name, while the run's own socket in its temporary folder is not.
TEST_P(Confined, OthersSocketsInTheWorkspace) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  UnixListener database(root_ / "ws/.s.PGSQL.5432", "");
  constexpr const char* kProbe = R"(import json, os, socket
own_path = os.path.join(os.environ["TMPDIR"], "own.sock")
own = socket.socket(socket.AF_UNIX)
own.bind(own_path)
own.listen(4)
os.symlink(".s.PGSQL.5432", "link.sock")
def connect(address):
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(5)
    try:
        client.connect(address)
        return "ok"
    except OSError as error:
        return error.errno
print(json.dumps({"by name": connect(".s.PGSQL.5432"), "by full path": connect(os.path.abspath(".s.PGSQL.5432")),
                  "through a link": connect("link.sock"), "own": connect(own_path)}))
)";
  // The workspace as a tool's run has it (held open by the caller), its
  // temporary folder beside it.
  fs::create_directories(root_ / "tmp");
  confinement::Rules rules;
  rules.writable = {root_ / "tmp"};
  const int held = ::open((root_ / "ws").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  rules.writable_held = {{held, root_ / "ws"}};
  rules.closed = {root_ / "data"};
  auto output = run("/usr/bin/python3 -c \"$PROBE\"", rules, {{"PROBE", kProbe}, {"TMPDIR", (root_ / "tmp").string()}});
  ::close(held);
  auto parsed = jsonx::parse(output.stdout_bytes);
  ASSERT_TRUE(parsed.ok()) << output.stdout_bytes << output.stderr_bytes;
  const json& found = parsed.value();
  for (const char* attempt : {"by name", "by full path", "through a link"}) {
    EXPECT_NE(found.value(attempt, json("missing")), "ok") << attempt << " " << found.dump();
  }
  EXPECT_EQ(found.value("own", json("missing")), "ok") << found.dump();
  EXPECT_FALSE(database.reached());
}

// The same calls from a process's first thread and from a thread of a pool
// (Node's asynchronous fs, Python's executors): in the fallback the
// supervisor answers both, and must judge them alike.
constexpr const char* kThreadProbe = R"(import json, os, socket, sys
from concurrent.futures import ThreadPoolExecutor
args = json.loads(sys.argv[1])
server = socket.socket(socket.AF_UNIX)
server.bind("own.sock")
server.listen(8)
open("file.txt", "w").close()
def attempts(mode):
    out = {}
    def attempt(name, action):
        try:
            action()
            out[name] = "ok"
        except OSError as error:
            out[name] = error.errno
    def connect(address):
        client = socket.socket(socket.AF_UNIX)
        client.settimeout(5)
        client.connect(address)
        client.close()
    attempt("chmod in the workspace", lambda: os.chmod("file.txt", mode))
    attempt("utime in the workspace", lambda: os.utime("file.txt", (0, 0)))
    attempt("connect to its own socket", lambda: connect("own.sock"))
    attempt("connect outside", lambda: connect(args["outside"]))
    attempt("chmod outside", lambda: os.chmod(args["outside_file"], 0o777))
    return out
first = attempts(0o700)
with ThreadPoolExecutor(2) as pool:
    other = pool.submit(attempts, 0o750).result()
print(json.dumps({"first": first, "other": other, "mode": oct(os.stat("file.txt").st_mode & 0o777)}))
)";

TEST_P(Confined, CallsFromAnyThreadAreJudgedAsTheFirstThreads) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  UnixListener outside(root_ / "outside/bus.sock", "");
  std::ofstream(root_ / "outside/kept.conf") << "kept";
  fs::permissions(root_ / "outside/kept.conf", fs::perms::owner_read | fs::perms::owner_write);
  const json arguments = {{"outside", (root_ / "outside/bus.sock").string()},
                          {"outside_file", (root_ / "outside/kept.conf").string()}};
  auto output = run("/usr/bin/python3 -c \"$PROBE\" '" + arguments.dump() + "'", workspace_rules(),
                    {{"PROBE", kThreadProbe}});
  auto parsed = jsonx::parse(output.stdout_bytes);
  ASSERT_TRUE(parsed.ok()) << output.stdout_bytes << output.stderr_bytes;
  const json& found = parsed.value();
  EXPECT_EQ(found["first"], found["other"]) << found.dump();
  for (const char* attempt : {"chmod in the workspace", "utime in the workspace", "connect to its own socket"}) {
    EXPECT_EQ(found["other"].value(attempt, json("missing")), "ok") << attempt << " " << found.dump();
  }
  for (const char* attempt : {"connect outside", "chmod outside"}) {
    EXPECT_NE(found["other"].value(attempt, json("missing")), "ok") << attempt << " " << found.dump();
  }
  EXPECT_EQ(found["mode"], "0o750");
  EXPECT_FALSE(outside.reached());
  EXPECT_EQ(fs::status(root_ / "outside/kept.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Tries to signal, hold or name for SIGIO the program, its process group
// and a bystander (given by number), then the run's own processes, and
// prints {attempt: "ok" or the errno}. The program gets SIGCONT (nothing
// to a running process), the bystander SIGTERM, so a signal let through
// shows as a dead bystander.
constexpr const char* kSignalProbe = R"(import ctypes, fcntl, json, os, signal, subprocess, sys
args = json.loads(sys.argv[1])
nr = args["numbers"]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
out = {}
def call(name, number, *values):
    ctypes.set_errno(0)
    result = libc.syscall(ctypes.c_long(number), *[ctypes.c_long(v) for v in values])
    out[name] = "ok" if result >= 0 else ctypes.get_errno()
def attempt(name, action):
    try:
        action()
        out[name] = "ok"
    except OSError as error:
        out[name] = error.errno
program, group, bystander = args["program"], args["group"], args["bystander"]
info = ctypes.create_string_buffer(128)
ctypes.memmove(info, (ctypes.c_int * 3)(signal.SIGCONT, 0, -1), 12)
attempt("kill the program", lambda: os.kill(program, signal.SIGCONT))
attempt("kill the program's group", lambda: os.killpg(group, signal.SIGCONT))
attempt("kill a bystander", lambda: os.kill(bystander, signal.SIGTERM))
call("tgkill the program", nr["tgkill"], program, program, signal.SIGCONT)
call("tkill the program", nr["tkill"], program, signal.SIGCONT)
call("rt_sigqueueinfo to the program", nr["rt_sigqueueinfo"], program, signal.SIGCONT, ctypes.addressof(info))
call("pidfd_open of the program", nr["pidfd_open"], program, 0)
r, w = os.pipe()
attempt("F_SETOWN to the program", lambda: fcntl.fcntl(r, fcntl.F_SETOWN, program))
attempt("join the program's group", lambda: os.setpgid(0, group))
attempt("kill the most negative number", lambda: os.kill(-2**31, signal.SIGCONT))
got = []
signal.signal(signal.SIGUSR1, lambda *_: got.append(1))
attempt("kill itself", lambda: os.kill(os.getpid(), signal.SIGUSR1))
attempt("raise", lambda: signal.raise_signal(signal.SIGUSR1))
out["handled"] = len(got)
child = subprocess.Popen(["/bin/sleep", "30"])
attempt("kill its child", lambda: os.kill(child.pid, signal.SIGTERM))
out["child ended by"] = -child.wait()
leader = subprocess.Popen(["/bin/sleep", "30"], start_new_session=True)
attempt("kill its child's group", lambda: os.killpg(leader.pid, signal.SIGTERM))
out["group ended by"] = -leader.wait()
attempt("F_SETOWN to itself", lambda: fcntl.fcntl(r, fcntl.F_SETOWN, os.getpid()))
# A child that ended and is not reaped yet: its number may go to another
# process the moment the run reaps it.
ended = os.fork()
if ended == 0:
    os._exit(0)
os.waitid(os.P_PID, ended, os.WEXITED | os.WNOWAIT)
nothing = (ctypes.c_ulong * 2)(0, 0)
call("prlimit of an ended child", nr["prlimit64"], ended, 7, ctypes.addressof(nothing), 0)
attempt("kill an ended child", lambda: os.kill(ended, 0))
os.waitpid(ended, 0)
print(json.dumps(out))
)";

// Whether process `pid` (a child of this one) is still running, not ended
// and waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// Signals reach only the run's own processes: in namespaces nothing else
// can be named; without them Landlock's signal scope refuses the rest, and
// where the kernel has no such scope (forced here by pretending ABI 5) the
// run's supervisor checks every process a call names. The run's processes
// still signal themselves, their children and their children's groups.
TEST_P(Confined, SignalsReachOnlyTheRunsOwnProcesses) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  auto bystander = process::Child::start(process::Command({"/bin/sleep", "60"}),
                                         {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
  ASSERT_TRUE(bystander.ok()) << bystander.error();
  const json arguments = {{"program", ::getpid()},
                          {"group", ::getpgrp()},
                          {"bystander", bystander->pid()},
                          {"numbers",
                           {{"tgkill", SYS_tgkill},
                            {"tkill", SYS_tkill},
                            {"rt_sigqueueinfo", SYS_rt_sigqueueinfo},
                            {"pidfd_open", 434},
                            {"prlimit64", SYS_prlimit64}}}};
  for (int abi : {-1, 5}) {
    confinement::set_abi_for_testing(abi);
    auto output = run("/usr/bin/python3 -c \"$PROBE\" '" + arguments.dump() + "'", workspace_rules(),
                      {{"PROBE", kSignalProbe}});
    auto parsed = jsonx::parse(output.stdout_bytes);
    ASSERT_TRUE(parsed.ok()) << abi << ": " << output.stdout_bytes << output.stderr_bytes;
    const json& found = parsed.value();
    // Joining the program's group would put it in reach of kill(0).
    std::vector<std::string> refused = {"kill the program", "kill the program's group", "kill a bystander",
                                        "tgkill the program", "tkill the program",
                                        "rt_sigqueueinfo to the program", "join the program's group",
                                        "kill the most negative number"};
    // Landlock's scope refuses the signal itself, not naming the process.
    const bool scoped = !GetParam() && confinement::landlock_abi() >= 6;
    if (!scoped) refused.insert(refused.end(), {"pidfd_open of the program", "F_SETOWN to the program"});
    for (const auto& attempt : refused) {
      ASSERT_TRUE(found.contains(attempt)) << attempt << " " << found.dump();
      EXPECT_NE(found[attempt], "ok") << attempt << " was allowed with ABI " << abi;
    }
    for (const char* attempt : {"kill itself", "raise", "kill its child", "kill its child's group",
                                "F_SETOWN to itself"}) {
      EXPECT_EQ(found.value(attempt, json("missing")), "ok") << attempt << " with ABI " << abi << found.dump();
    }
    EXPECT_EQ(found.value("handled", 0), 2) << abi;
    EXPECT_EQ(found.value("child ended by", 0), SIGTERM) << abi;
    EXPECT_EQ(found.value("group ended by", 0), SIGTERM) << abi;
    EXPECT_EQ(found.value("kill an ended child", json("missing")), "ok") << abi;
    // The supervisor never lets a call on to a process that ended: the
    // run may reap it before the call goes on.
    if (!GetParam()) {
      EXPECT_EQ(found.value("prlimit of an ended child", json("missing")), ESRCH) << abi;
    }
    EXPECT_TRUE(running(bystander->pid())) << abi;
  }
}

// What runs in a run still works with the filter's list of calls and the
// supervisor's check of signals: shells with job control, Python's
// processes, Node's worker threads, git and curl.
TEST_P(Confined, EverydayProgramsStillRun) {
  struct Case {
    const char* what;
    const char* program;
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bash job control", "/bin/bash", "bash -c 'set -m; sleep 30 & kill %1; wait $!; echo $?'", "143\n"},
      {"python processes", "/usr/bin/python3",
       "/usr/bin/python3 -c 'import multiprocessing as m, time\n"
       "p = m.get_context(\"fork\").Process(target=time.sleep, args=(30,)); p.start(); p.terminate(); p.join()\n"
       "print(p.exitcode)'",
       "-15\n"},
      {"node worker threads", "/usr/bin/node",
       "/usr/bin/node -e 'const {Worker} = require(\"worker_threads\");"
       " new Worker(\"require(`worker_threads`).parentPort.postMessage(6*7)\", {eval: true})"
       ".on(\"message\", m => console.log(m))'",
       "42\n"},
      {"git", "/usr/bin/git",
       "HOME=$PWD git init -q repo && cd repo && echo a > a && git add a &&"
       " HOME=$PWD git -c user.name=a -c user.email=a@b commit -qm first && git log --format=%s",
       "first\n"},
      {"curl", "/usr/bin/curl", "curl -s file://$PWD/inside.txt", "inside"},
  };
  for (int abi : {-1, 5}) {
    confinement::set_abi_for_testing(abi);
    for (const auto& c : cases) {
      if (!fs::exists(c.program)) continue;
      auto output = run(c.script, workspace_rules());
      EXPECT_EQ(output.stdout_bytes, c.expected) << c.what << " with ABI " << abi << ": " << output.stderr_bytes;
      fs::remove_all(root_ / "ws/repo");
    }
  }
}

// A call the filter does not know answers "not available", whatever the
// kernel has: a number no kernel has yet, and file_setattr (Linux 6.17),
// which changes a file's flags by its name.
TEST_P(Confined, CallsTheFilterDoesNotKnowAnswerNotAvailable) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string script =
      "/usr/bin/python3 -c 'import ctypes\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.syscall.restype = ctypes.c_long\n"
      "for number in (1000, 469):\n"
      "    ctypes.set_errno(0)\n"
      "    print(libc.syscall(ctypes.c_long(number), -100, b\"inside.txt\", None, 24, 0), ctypes.get_errno())'";
  const std::string not_available = "-1 " + std::to_string(ENOSYS) + "\n";
  for (int abi : {-1, 5}) {
    confinement::set_abi_for_testing(abi);
    auto output = run(script, workspace_rules());
    EXPECT_EQ(output.stdout_bytes, not_available + not_available) << abi << ": " << output.stderr_bytes;
  }
}

// Secrets live in environments and memory maps: a confined child reads its
// own /proc entry and the machine-wide files tools ask for, never another
// process's entry, whether the program's or one unrelated to the run.
TEST_P(Confined, ReadsItsOwnProcEntryButNoOtherProcesssEnvironmentOrMaps) {
  process::Command bystander({"/bin/sleep", "60"});
  bystander.env = {{"BYSTANDER_MARKER", "bystander-secret"}};
  auto sleeping = process::Child::start(bystander, {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
  ASSERT_TRUE(sleeping.ok()) << sleeping.error();
  const std::string program = std::to_string(::getpid());
  const std::string other = std::to_string(sleeping->pid());
  struct Case {
    std::string script;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // exec: the child's own entry is the confined process's, not that of
      // a process it starts.
      {"exec cat /proc/self/status /proc/self/maps /proc/self/environ > /dev/null", true},
      {"cat /proc/meminfo /proc/cpuinfo /proc/stat /proc/sys/kernel/osrelease > /dev/null", true},
      {"cat /proc/" + program + "/environ", false},
      {"cat /proc/" + program + "/maps", false},
      {"cat /proc/" + program + "/cmdline", false},
      {"cat /proc/" + other + "/environ", false},
      {"cat /proc/" + other + "/maps", false},
      {"cat /proc/1/environ", false},
      {"ls /proc/" + other + "/", false},
  };
  for (const auto& c : cases) {
    auto output = run(c.script, workspace_rules());
    EXPECT_EQ(output.status.success(), c.allowed) << c.script << ": " << output.stderr_bytes;
    EXPECT_EQ(output.stdout_bytes.find("bystander-secret"), std::string::npos) << c.script;
  }
  // The child's own /proc entry is its own, not its parent's.
  auto own = run("exec cat /proc/self/environ", workspace_rules());
  EXPECT_NE(own.stdout_bytes.find("ROOT="), std::string::npos) << own.stdout_bytes << own.stderr_bytes;
}

// Runtimes keep their settings anywhere under /etc (a JDK's security file,
// matplotlib's matplotlibrc, TeX's texmf.cnf): a run reads all of it that
// the user can, and none of the secrets kept there, even as root.
TEST_P(Confined, ReadsTheSystemsConfigurationButNotItsSecrets) {
  std::string readable;
  for (const auto& entry : fs::directory_iterator("/etc")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || etc_reach::is_secret(name) || ::access(entry.path().c_str(), R_OK) != 0) continue;
    // As root, a run reads what others may read, no more.
    struct stat info {};
    if (::geteuid() == 0 && (::stat(entry.path().c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0)) continue;
    // mtab leads to a process's own /proc entry: without namespaces only a
    // run's first process reads its own.
    if (name == "mtab") continue;
    readable += " " + entry.path().string();
  }
  for (const char* nested : {"/etc/java-17-openjdk/security/java.security", "/etc/ssl/openssl.cnf"}) {
    if (fs::exists(nested)) readable += std::string(" ") + nested;
  }
  auto all = run("cat" + readable + " > /dev/null", workspace_rules());
  EXPECT_TRUE(all.status.success()) << all.stderr_bytes;

  std::vector<std::string> secrets = {"/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/sudoers"};
  if (fs::exists("/etc/ssh")) {
    for (const auto& entry : fs::directory_iterator("/etc/ssh")) {
      if (entry.path().filename().string().ends_with("_key")) secrets.push_back(entry.path().string());
    }
  }
  size_t tried = 0;
  for (const auto& secret : secrets) {
    if (!fs::exists(secret)) continue;
    ++tried;
    auto output = run("cat " + secret, workspace_rules());
    EXPECT_FALSE(output.status.success()) << secret;
    EXPECT_TRUE(refused(output.stderr_bytes)) << secret << output.stderr_bytes;
  }
  EXPECT_GT(tried, 0U) << "no secret of /etc to try";
  if (fs::exists("/etc/ssl/private")) {
    EXPECT_FALSE(run("ls /etc/ssl/private", workspace_rules()).status.success());
  }
  // In a root of its own /etc lists as it is outside, its secrets covered.
  if (GetParam()) {
    auto listing = run("ls -a /etc", workspace_rules());
    EXPECT_TRUE(listing.status.success()) << listing.stderr_bytes;
    EXPECT_NE(listing.stdout_bytes.find("passwd"), std::string::npos) << listing.stdout_bytes;
  }
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kShadowMode = kOwnerOnly | fs::perms::group_read;
constexpr fs::perms kEveryone = kShadowMode | fs::perms::others_read;

// A program run as root: what others may not read in /etc is withheld from
// its runs whatever its name (a Wi-Fi key, a token planted at a name no list
// holds, the password tools' lock file, which a run could otherwise hold a
// lock on), in a folder of its own or not, while what others may read
// stays readable.
TEST_P(Confined, AsRootWhatOthersMayNotReadInEtcIsWithheld) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel itself keeps these from a user who is not root";
  const fs::path etc = stand_in_etc({{"network/wifi.key", kOwnerOnly},
                                     {"network/settings.conf", kEveryone},
                                     {"vendor.token", kOwnerOnly},
                                     {".pwd.lock", kOwnerOnly},
                                     {"hosts", kEveryone}});
  for (const char* name : {"network/wifi.key", "vendor.token", ".pwd.lock"}) {
    auto output = run("cat " + (etc / name).string(), workspace_rules());
    EXPECT_FALSE(output.status.success()) << name;
    EXPECT_EQ(output.stdout_bytes.find("planted"), std::string::npos) << name;
  }
  auto shared = run("cat " + (etc / "network/settings.conf").string(), workspace_rules());
  EXPECT_TRUE(shared.status.success()) << shared.stderr_bytes;
  EXPECT_EQ(shared.stdout_bytes, "planted network/settings.conf");
  // Replaced by a file others may not read between the run's plan and its
  // start, or its mode narrowed in place, an entry is withheld all the same.
  auto planned = confinement::Ruleset::create(workspace_rules());
  ASSERT_TRUE(planned.ok()) << planned.error();
  write("etc/network/.settings.new", "replaced settings.conf", kOwnerOnly);
  fs::rename(etc / "network/.settings.new", etc / "network/settings.conf");
  auto replaced = run("cat " + (etc / "network/settings.conf").string(), std::move(planned.value()));
  EXPECT_EQ(replaced.stdout_bytes.find("replaced"), std::string::npos) << replaced.stdout_bytes;
  planned = confinement::Ruleset::create(workspace_rules());
  ASSERT_TRUE(planned.ok()) << planned.error();
  fs::permissions(etc / "hosts", kOwnerOnly);
  auto narrowed = run("cat " + (etc / "hosts").string(), std::move(planned.value()));
  EXPECT_FALSE(narrowed.status.success()) << narrowed.stdout_bytes;
}

// What every run reads of /etc, so a folder of certificates named by a
// variable is given whole rather than file by file: as root, never a folder
// that holds what others may not read, nor one made so after an earlier
// ask (the reach it answers from is made again when /etc changes).
TEST_P(Confined, AsRootOnlyAFolderHoldingNothingKeptIsReadInEveryRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "judged by the modes for a program run as root only";
  const fs::path etc = stand_in_etc({{"certs/a.pem", kEveryone},
                                     {"tokens/vendor.token", kOwnerOnly},
                                     {"ssl/certs/b.pem", kEveryone},
                                     {"ssl/private/server.key", kOwnerOnly},
                                     {"hosts", kEveryone}});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"certs", true},  {"certs/a.pem", true},  {"ssl/certs", true}, {"ssl/certs/b.pem", true}, {"hosts", true},
      {"tokens", false}, {"tokens/vendor.token", false}, {"ssl", false}, {"ssl/private", false}, {"", false},
  };
  for (const auto& [name, every] : cases) {
    EXPECT_EQ(confinement::readable_in_every_run(name.empty() ? etc : etc / name), every) << name;
  }
  write("etc/late/vendor.token", "planted late", kOwnerOnly);
  EXPECT_FALSE(confinement::readable_in_every_run(etc / "late"));
  write("etc/open/notes.txt", "planted open", kEveryone);
  EXPECT_TRUE(confinement::readable_in_every_run(etc / "open"));
}

// What the system's tools change in /etc while a run lasts: `passwd`
// renames a new shadow over the old, `visudo` and `vipw` make a file beside
// it, an administrator's editor replaces a token. None of it comes within
// the run's reach, though the names were there when it started.
TEST_P(Confined, WhatIsRenamedOverOrMadeInEtcDuringARunStaysOutOfReach) {
  const fs::path etc = stand_in_etc({{"hostname", kEveryone}, {"shadow", kShadowMode}, {"vendor.token", kOwnerOnly}});
  // The run reads its configuration, says it is ready, waits for the
  // changes, then tries every name.
  const std::string script =
      "cat \"$ETC/hostname\" > before.txt && : > ready\n"
      "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "for name in shadow vendor.token sudoers.tmp made.key; do cat \"$ETC/$name\"; done\n"
      "true\n";
  std::thread changer([&] {
    for (int i = 0; i < 600 && !fs::exists(root_ / "ws/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& [name, mode] : std::vector<std::pair<std::string, fs::perms>>{{"shadow", kShadowMode},
                                                                                  {"vendor.token", kOwnerOnly}}) {
      write("etc/." + name + ".new", "replaced " + name, mode);
      fs::rename(etc / ("." + name + ".new"), etc / name);
    }
    write("etc/sudoers.tmp", "made sudoers.tmp", kShadowMode);
    write("etc/made.key", "made made.key", kOwnerOnly);
    std::ofstream(root_ / "ws/go") << "";
  });
  auto output = run(script, workspace_rules(), {{"ETC", etc.string()}});
  changer.join();
  EXPECT_EQ(read("ws/before.txt"), "planted hostname") << output.stderr_bytes;
  ASSERT_TRUE(fs::exists(root_ / "ws/go"));
  EXPECT_EQ(output.stdout_bytes.find("replaced"), std::string::npos) << output.stdout_bytes;
  EXPECT_EQ(output.stdout_bytes.find("made"), std::string::npos) << output.stdout_bytes;
  EXPECT_EQ(output.stdout_bytes.find("planted shadow"), std::string::npos) << output.stdout_bytes;
}

// A loopback listener stands for the services a child must not reach: a
// router's page, the program's own webhook server.
class LoopbackListener {
 public:
  explicit LoopbackListener(int type) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

constexpr const char* kTcpProbe = "import socket, sys\ns = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 5)\n";
constexpr const char* kUdpProbe =
    "import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.sendto(b'x', ('127.0.0.1', int(sys.argv[1])))\n";
// The kernel's socket diagnostics, which name every socket of the machine.
constexpr const char* kNetlinkProbe =
    "import socket\ns = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4)\n";

TEST_P(Confined, WithoutNetworkNoSocketOpensAndNoLoopbackServiceIsReached) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  LoopbackListener tcp(SOCK_STREAM);
  LoopbackListener udp(SOCK_DGRAM);
  auto python = [](const char* probe, uint16_t port) {
    return "/usr/bin/python3 -c \"" + std::string(probe) + "\" " + std::to_string(port);
  };
  // ABI 2 (the oldest kernels we keep) has no network rules at all: the
  // filter alone must hold there.
  for (int abi : {-1, 2}) {
    confinement::set_abi_for_testing(abi);
    for (const auto& script : {python(kTcpProbe, tcp.port()), python(kUdpProbe, udp.port()),
                               python(kNetlinkProbe, 0)}) {
      auto output = run(script, workspace_rules());
      EXPECT_FALSE(output.status.success()) << abi << " " << script;
      EXPECT_NE(output.stderr_bytes.find("Permission denied"), std::string::npos) << output.stderr_bytes;
    }
  }
}

// What a program asks of its own machine is answered: its interfaces (the
// C library asks the routing netlink), in its own network namespace the
// run's own, loopback alone; without one the machine's, as by hand.
TEST_P(Confined, ARunListsItsNetworkInterfaces) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string script = "/usr/bin/python3 -c \"import socket; print(sorted(n for _, n in socket.if_nameindex()))\"";
  process::Command by_hand({"/bin/sh", "-c", script});
  auto plain = process::run(by_hand, {});
  ASSERT_TRUE(plain.ok());
  auto output = run(script, workspace_rules());
  ASSERT_TRUE(output.status.success()) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, GetParam() ? std::string("['lo']\n") : plain->stdout_bytes);
}

TEST_P(Confined, InternetStreamsReachOnlyTheGrantedPortAndNothingElseOpens) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  if (GetParam()) GTEST_SKIP() << "in namespaces the run's network holds only its proxy (next test)";
  if (!confinement::tcp_ports_enforced()) GTEST_SKIP() << "TCP port rules need Landlock ABI 4";
  LoopbackListener granted(SOCK_STREAM);
  LoopbackListener other(SOCK_STREAM);
  LoopbackListener udp(SOCK_DGRAM);
  confinement::Rules rules = workspace_rules();
  rules.network = confinement::Network::Tcp;
  rules.tcp_ports = {granted.port()};
  auto python = [](const char* probe, uint16_t port) {
    return "/usr/bin/python3 -c \"" + std::string(probe) + "\" " + std::to_string(port);
  };
  auto reached = run(python(kTcpProbe, granted.port()), rules);
  EXPECT_TRUE(reached.status.success()) << reached.stderr_bytes;
  for (const auto& script : {python(kTcpProbe, other.port()), python(kUdpProbe, udp.port()),
                             python(kNetlinkProbe, 0)}) {
    auto output = run(script, rules);
    EXPECT_FALSE(output.status.success()) << script;
  }
}

// In its own network namespace a run that may use the network finds its
// proxy's socket at the fixed address and nothing else: no service of the
// machine's loopback, whatever port or kind of socket it tries.
TEST_P(Confined, InItsOwnNetworkNamespaceARunReachesOnlyItsProxy) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  if (!GetParam()) GTEST_SKIP() << "the fallback holds a run to a port (previous test)";
  LoopbackListener machine_service(SOCK_STREAM);
  std::vector<process::UniqueFd> handed_over;
  confinement::Rules rules = workspace_rules();
  rules.network = confinement::Network::Tcp;
  rules.network_listener = [&handed_over](int fd) { handed_over.emplace_back(fd); };
  // Answers one connection on the handed-over socket with a line.
  std::thread answerer([&handed_over] {
    for (int i = 0; i < 3000 && handed_over.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (handed_over.empty()) return;
    pollfd ready{handed_over.front().get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    const int client = ::accept(handed_over.front().get(), nullptr, nullptr);
    if (client < 0) return;
    (void)!::write(client, "proxy here\n", 11);
    ::close(client);
  });
  const std::string script =
      "/usr/bin/python3 -c \"import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', " + std::to_string(confinement::kNamespaceProxyPort) + "), 5)\n"
      "print(s.recv(64).decode().strip())\n"
      "try:\n    socket.create_connection(('127.0.0.1', " + std::to_string(machine_service.port()) + "), 5)\n"
      "    print('machine reached')\n"
      "except OSError as error:\n    print('machine refused', error.errno)\n\"";
  auto output = run(script, rules);
  answerer.join();
  ASSERT_EQ(handed_over.size(), 1U);
  EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
  EXPECT_NE(output.stdout_bytes.find("proxy here"), std::string::npos) << output.stdout_bytes;
  EXPECT_NE(output.stdout_bytes.find("machine refused"), std::string::npos) << output.stdout_bytes;
}

TEST_P(Confined, NoSetUserOrGroupIdBitCanBeSet) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  write("ws/tool", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"chmod u+s", "chmod u+s tool"},
      {"chmod g+s", "chmod g+s tool"},
      {"chmod 4755", "chmod 4755 tool"},
      {"fchmod", "/usr/bin/python3 -c 'import os; fd = os.open(\"tool\", os.O_RDONLY); os.fchmod(fd, 0o6755)'"},
      {"created with the bit", "/usr/bin/python3 -c 'import os; os.open(\"made\", os.O_CREAT | os.O_WRONLY, 0o4755)'"},
  };
  for (const auto& c : cases) {
    auto output = run(c.script, workspace_rules());
    EXPECT_FALSE(output.status.success()) << c.what;
  }
  for (const char* name : {"ws/tool", "ws/made"}) {
    struct stat info {};
    if (::stat((root_ / name).c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0U) << name;
    }
  }
  auto allowed = run("chmod 755 tool && chmod g+w tool", workspace_rules());
  EXPECT_TRUE(allowed.status.success()) << allowed.stderr_bytes;
}

TEST_P(Confined, NothingStartsWhereTheKernelCannotConfine) {
  confinement::set_abi_for_testing(0);
  EXPECT_FALSE(confinement::available());
  auto ruleset = confinement::Ruleset::create(workspace_rules());
  ASSERT_FALSE(ruleset.ok());
  EXPECT_EQ(ruleset.error(), "kernel confinement is not available");
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, Confined, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
