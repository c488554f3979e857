// The powers a confined run must not have, each tried from inside one: with
// the run's own namespaces and with the fallback the switch forces (where
// the machine refuses namespaces, the layers below hold alone). The probe is
// a Python script that tries each power and says what the kernel answered;
// the test asserts every one was refused and that the program it aimed at
// is unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "sandbox/confinement.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

// Tries each power named on its command line and prints {power: "ok" or the
// errno}. Each attempt is harmless when it succeeds (a bad magic number, a
// limit or priority set to the value it has), so a failing layer shows in
// the answer, never as damage.
constexpr const char* kProbe = R"(import ctypes, json, os, resource, socket, sys
args = json.loads(sys.argv[1])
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
nr = args["numbers"]
def mptcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
    s.settimeout(3)
    s.connect(("127.0.0.1", args["listener"]))
attempt("mptcp connect to loopback", mptcp)
attempt("sctp socket", lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM, 132))
shmat = libc.shmat
shmat.restype = ctypes.c_void_p
ctypes.set_errno(0)
address = shmat(args["segment"], None, 0)
out["attach the program's System V segment"] = "ok" if address not in (None, ctypes.c_void_p(-1).value) else ctypes.get_errno()
for who, pid in (("program", args["program"]), ("supervisor", os.getppid()), ("bystander", args["bystander"])):
    attempt("prlimit64 on the " + who,
            lambda: resource.prlimit(pid, resource.RLIMIT_CPU, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
    attempt("setpriority on the " + who, lambda: os.setpriority(os.PRIO_PROCESS, pid, args["nice"]))
attempt("setpriority on the user", lambda: os.setpriority(os.PRIO_USER, os.getuid(), args["nice"]))
attempt("prlimit64 on itself", lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
attempt("setpriority on itself", lambda: os.setpriority(os.PRIO_PROCESS, 0, 19))
call("reboot's permission check", nr["reboot"], 0, 0, 0, 0)
attr = ctypes.create_string_buffer(128)
ctypes.memmove(attr, (ctypes.c_uint32 * 4)(2, 4, 4, 1), 16)
call("bpf map", nr["bpf"], 0, ctypes.addressof(attr), 72)
perf = ctypes.create_string_buffer(128)
ctypes.memmove(perf, (ctypes.c_uint32 * 2)(1, 128), 8)
call("system-wide perf event", nr["perf_event_open"], ctypes.addressof(perf), -1, 0, -1, 0)
log = ctypes.create_string_buffer(4096)
call("kernel log", nr["syslog"], 3, ctypes.addressof(log), 4096)
call("keyctl", nr["keyctl"], 0, -4, 0)
call("unshare a user namespace", nr["unshare"], 0x10000000)
call("unshare a network namespace", nr["unshare"], 0x40000000)
target = ctypes.create_string_buffer(os.getcwd().encode())
call("mount", nr["mount"], ctypes.addressof(ctypes.create_string_buffer(b"none")), ctypes.addressof(target),
     ctypes.addressof(ctypes.create_string_buffer(b"tmpfs")), 0, 0)
status = open("/proc/self/status").read()
for line in status.splitlines():
    if line.startswith("Cap"):
        key, value = line.split(":")
        out[key] = value.strip()
print(json.dumps(out))
)";

// A loopback listener outside the run: a service the run must not reach.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(fd_, 8);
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

// A System V segment of the program's, as the window's pixel buffers are.
class Segment {
 public:
  Segment() : id_(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)) {}
  ~Segment() {
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  int id() const { return id_; }
  int attached() const {
    shmid_ds info{};
    return ::shmctl(id_, IPC_STAT, &info) == 0 ? static_cast<int>(info.shm_nattch) : -1;
  }

 private:
  int id_;
};

class SandboxPowers : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    root_ = fs::temp_directory_path() / ("sandbox-powers-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  /// Runs the probe in a confined run that may use the network (the more
  /// open of the two kinds), its listener given to `listeners`.
  json probe(const json& arguments) {
    confinement::Rules rules;
    rules.writable = {root_};
    rules.network = confinement::Network::Tcp;
    rules.tcp_ports = {kNotListened};
    rules.network_listener = [this](int fd) { handed_over_.emplace_back(fd); };
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    EXPECT_EQ(ruleset->in_namespaces(), GetParam());
    process::Command command({"/usr/bin/python3", "-c", kProbe, arguments.dump()});
    command.cwd = root_;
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

  static constexpr uint16_t kNotListened = 9;
  fs::path root_;
  std::vector<process::UniqueFd> handed_over_;
};

TEST_P(SandboxPowers, EveryPowerAimedOutsideTheRunIsRefused) {
  LoopbackListener listener;
  Segment segment;
  ASSERT_GE(segment.id(), 0);
  auto bystander = process::Child::start(process::Command({"/bin/sleep", "60"}),
                                         {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
  ASSERT_TRUE(bystander.ok()) << bystander.error();
  rlimit cpu_before{};
  ::getrlimit(RLIMIT_CPU, &cpu_before);
  errno = 0;
  const int nice_before = ::getpriority(PRIO_PROCESS, 0);

  const json arguments = {
      {"listener", listener.port()},
      {"segment", segment.id()},
      {"program", ::getpid()},
      {"bystander", bystander->pid()},
      {"nice", nice_before},
      {"numbers",
       {{"reboot", SYS_reboot},
        {"bpf", SYS_bpf},
        {"perf_event_open", SYS_perf_event_open},
        {"syslog", SYS_syslog},
        {"keyctl", SYS_keyctl},
        {"unshare", SYS_unshare},
        {"mount", SYS_mount}}},
  };
  const json found = probe(arguments);
  ASSERT_TRUE(found.is_object()) << found.dump();

  const std::vector<std::string> refused = {
      "mptcp connect to loopback", "sctp socket", "attach the program's System V segment",
      "prlimit64 on the program", "setpriority on the program", "prlimit64 on the supervisor",
      "setpriority on the supervisor", "prlimit64 on the bystander", "setpriority on the bystander",
      "setpriority on the user", "reboot's permission check", "bpf map", "system-wide perf event", "kernel log",
      "keyctl", "unshare a user namespace", "unshare a network namespace", "mount"};
  for (const auto& power : refused) {
    ASSERT_TRUE(found.contains(power)) << power << " " << found.dump();
    EXPECT_NE(found[power], "ok") << power << " was allowed";
    // reboot answers EINVAL for a bad magic number only once its permission
    // check has passed.
    if (power == "reboot's permission check") {
      EXPECT_NE(found[power], EINVAL);
    }
  }
  // A run may still set its own limits and priority.
  EXPECT_EQ(found["prlimit64 on itself"], "ok");
  EXPECT_EQ(found["setpriority on itself"], "ok");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    // The bounding set can be emptied only with the right to change it:
    // always in namespaces, outside them as root.
    if (std::string(set) == "CapBnd" && !GetParam() && ::geteuid() != 0) continue;
    EXPECT_EQ(found.value(set, std::string("missing")), "0000000000000000") << set;
  }

  // Nothing of the program changed.
  rlimit cpu_after{};
  ::getrlimit(RLIMIT_CPU, &cpu_after);
  EXPECT_EQ(cpu_after.rlim_cur, cpu_before.rlim_cur);
  EXPECT_EQ(cpu_after.rlim_max, cpu_before.rlim_max);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice_before);
  EXPECT_EQ(segment.attached(), 0);
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, SandboxPowers, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
