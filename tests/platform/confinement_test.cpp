// Confined children, run for real: what the kernel lets them reach, what it
// keeps them from, and that the program that starts them stays free.
#include "platform/confinement.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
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
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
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

  /// Runs `script` with /bin/sh in the workspace under `rules`.
  process::Output run(const std::string& script, const confinement::Rules& rules) const {
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    process::Command command({"/bin/sh", "-c", script});
    command.cwd = root_ / "ws";
    command.env = {{"ROOT", root_.string()}};
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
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

TEST_P(Confined, UnixSocketsAndTruncationByPathAreRefusedOnEveryAbi) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string unix_socket = "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX)'";
  const std::string truncate = "/usr/bin/python3 -c 'import os, sys; os.truncate(sys.argv[1], 0)' "
                               "\"$ROOT/outside/kept.txt\"";
  // ABI 2 has no truncate right: the filter stands in for it there.
  for (int abi : {-1, 2}) {
    confinement::set_abi_for_testing(abi);
    auto socket = run(unix_socket, workspace_rules());
    EXPECT_FALSE(socket.status.success()) << abi;
    EXPECT_NE(socket.stderr_bytes.find("Permission denied"), std::string::npos) << socket.stderr_bytes;
    auto cut = run(truncate, workspace_rules());
    EXPECT_FALSE(cut.status.success()) << abi;
    EXPECT_EQ(read("outside/kept.txt"), "kept") << abi;
    EXPECT_TRUE(run("echo a > new.txt && : > new.txt", workspace_rules()).status.success()) << abi;
  }
}

// In namespaces the program cannot even be named; without them the kernel
// refuses the signal where Landlock scopes signals.
TEST_P(Confined, SignalsToTheProgramAreRefusedWhereTheKernelScopesThem) {
  if (!GetParam() && confinement::landlock_abi() < 6) GTEST_SKIP() << "signal scoping needs Landlock ABI 6";
  auto output = run("kill -0 " + std::to_string(::getpid()), workspace_rules());
  EXPECT_FALSE(output.status.success());
  const char* expected = GetParam() ? "No such process" : "not permitted";
  EXPECT_NE(output.stderr_bytes.find(expected), std::string::npos) << output.stderr_bytes;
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

TEST_P(Confined, ReadsTheSystemSettingsProgramsNeedButNotTheRestOfEtc) {
  EXPECT_TRUE(run("cat /etc/passwd /etc/group /etc/nsswitch.conf /etc/ld.so.cache > /dev/null", workspace_rules())
                  .status.success());
  for (const char* secret : {"/etc/shadow", "/etc/gshadow", "/etc/sudoers", "/etc/ssh/ssh_host_ed25519_key"}) {
    if (!fs::exists(secret)) continue;
    auto output = run(std::string("cat ") + secret, workspace_rules());
    EXPECT_FALSE(output.status.success()) << secret;
    EXPECT_TRUE(refused(output.stderr_bytes)) << secret << output.stderr_bytes;
  }
  // The rest of /etc is not listed either: in a root of its own it holds
  // only what was given; without one it cannot be listed at all.
  auto listing = run("ls -a /etc", workspace_rules());
  if (GetParam()) {
    EXPECT_TRUE(listing.status.success()) << listing.stderr_bytes;
    EXPECT_NE(listing.stdout_bytes.find("passwd"), std::string::npos) << listing.stdout_bytes;
    EXPECT_EQ(listing.stdout_bytes.find("shadow"), std::string::npos) << listing.stdout_bytes;
  } else {
    EXPECT_FALSE(listing.status.success());
  }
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
constexpr const char* kNetlinkProbe =
    "import socket\ns = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)\n";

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
