// What the processes of one confined run do among themselves, as real
// programs do them: process pools sharing memory and sockets, naming each
// other for priorities and limits, reading their own /proc entries, a
// terminal of their own, large files, archives that restore folders, and
// renames on an older kernel. Both with the run's own namespaces and
// without them; what only the first works everywhere, and what each mode
// keeps out still stays out.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sandbox/confinement.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(120000);

// Maps a function over two workers with each start method a pool has
// (forkserver is Python's default from 3.14 on), and through a Manager.
constexpr const char* kPools = R"(import multiprocessing as mp
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import shared_memory
def square(x):
    return x * x
if __name__ == "__main__":
    for method in ("fork", "forkserver", "spawn"):
        with mp.get_context(method).Pool(2) as pool:
            print(method, pool.map(square, range(4)))
    with ProcessPoolExecutor(2) as executor:
        print("executor", list(executor.map(square, range(3))))
    block = shared_memory.SharedMemory(create=True, size=16)
    block.buf[0] = 7
    other = shared_memory.SharedMemory(name=block.name)
    print("shared", other.buf[0])
    other.close()
    block.close()
    block.unlink()
    with mp.Manager() as manager:
        d = manager.dict()
        d["a"] = 1
        print("manager", dict(d))
)";

constexpr const char* kPoolsExpected =
    "fork [0, 1, 4, 9]\nforkserver [0, 1, 4, 9]\nspawn [0, 1, 4, 9]\nexecutor [0, 1, 4]\nshared 7\n"
    "manager {'a': 1}\n";

bool installed(const char* program) { return process::find_program(program).ok(); }

class OwnProcesses : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    root_ = support::make_dir_outside_tmp("own-processes");
    fs::create_directories(root_ / "ws");
  }
  void TearDown() override {
    confinement::set_abi_for_testing(-1);
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / "ws" / name) << text; }

  /// Runs `argv` in the workspace, its only writable folder.
  process::Output run(const std::vector<std::string>& argv) const {
    confinement::Rules rules;
    rules.writable = {root_ / "ws"};
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    if (!ruleset.ok()) return {};
    process::Command command(argv);
    command.cwd = root_ / "ws";
    command.env = {{"TMPDIR", (root_ / "ws").string()}, {"PATH", "/usr/bin:/bin"}};
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    return output.ok() ? output.value() : process::Output{};
  }
  process::Output shell(const std::string& script) const { return run({"/bin/sh", "-c", script}); }

  fs::path root_;
};

TEST_P(OwnProcesses, ProcessPoolsMapAndShareMemory) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  write("pools.py", kPools);
  auto output = run({"/usr/bin/python3", "pools.py"});
  EXPECT_EQ(output.stdout_bytes, kPoolsExpected) << output.stderr_bytes;
}

// The machine's /dev/shm holds every program's shared memory: a run gets
// its own files there, never another program's, and what it leaves goes
// with it.
TEST_P(OwnProcesses, SharedMemoryIsTheRunsOwn) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string suffix = std::to_string(::getpid());
  const fs::path other = "/dev/shm/veltrin-other-" + suffix;
  std::ofstream(other) << "another program's";
  const std::string script = "import _posixshmem, os, sys\n"
                             "def attempt(action):\n"
                             "    try:\n"
                             "        action()\n"
                             "        return 'ok'\n"
                             "    except OSError as error:\n"
                             "        return str(error.errno)\n"
                             "other = '/veltrin-other-" + suffix + "'\n"
                             "print(attempt(lambda: _posixshmem.shm_open(other, os.O_RDWR)),\n"
                             "      attempt(lambda: open('/dev/shm' + other, 'r+')),\n"
                             "      attempt(lambda: _posixshmem.shm_unlink(other)),\n"
                             "      attempt(lambda: os.link('/dev/shm' + other,\n"
                             "                              '/dev/shm/veltrin-took-" + suffix + "')))\n"
                             "_posixshmem.shm_open('/veltrin-left-" + suffix + "',\n"
                             "                     os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)\n"
                             "print('left')\n";
  auto output = run({"/usr/bin/python3", "-c", script});
  std::ifstream kept(other);
  const std::string text((std::istreambuf_iterator<char>(kept)), {});
  fs::remove(other);
  EXPECT_EQ(text, "another program's");
  EXPECT_NE(output.stdout_bytes.find("left"), std::string::npos) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes.find("ok"), std::string::npos) << output.stdout_bytes;
  EXPECT_FALSE(fs::exists("/dev/shm/veltrin-left-" + suffix));
  EXPECT_FALSE(fs::exists("/dev/shm/veltrin-took-" + suffix));
}

// renice, ionice, taskset and prlimit on the shell that started them, and
// a thread pinning itself by its own id, as OpenMP does.
TEST_P(OwnProcesses, ProcessesOfARunNameEachOther) {
  for (const char* tool : {"renice", "ionice", "taskset", "prlimit"}) {
    if (!installed(tool)) GTEST_SKIP() << "no " << tool;
  }
  auto tools = shell("renice -n 5 -p $$ && ionice -c 3 -p $$ && taskset -p 1 $$ && "
                     "prlimit --pid $$ --nofile=256:256 && echo done");
  EXPECT_TRUE(tools.status.success()) << tools.stderr_bytes;
  EXPECT_NE(tools.stdout_bytes.find("done"), std::string::npos) << tools.stdout_bytes;
  if (!fs::exists("/usr/bin/python3")) return;
  auto threads = run({"/usr/bin/python3", "-c",
                      "import os, threading\n"
                      "def pin():\n"
                      "    os.sched_setaffinity(threading.get_native_id(), {0})\n"
                      "t = threading.Thread(target=pin); t.start(); t.join()\n"
                      "if os.fork() == 0:\n"
                      "    os.setpriority(os.PRIO_PROCESS, os.getppid(), 2)\n"
                      "    os._exit(0)\n"
                      "os.wait()\n"
                      "print(os.getpriority(os.PRIO_PROCESS, 0))\n"});
  EXPECT_EQ(threads.stdout_bytes, "2\n") << threads.stderr_bytes;
}

TEST_P(OwnProcesses, ArchivesWithFoldersExtractAndLargeFilesAreWrittenWhole) {
  auto tar = shell("mkdir -p t/d && echo y > t/d/f && chmod 750 t/d && tar cf t.tar -C t d && mkdir u && "
                   "tar xf t.tar -C u && cat u/d/f");
  EXPECT_TRUE(tar.status.success()) << tar.stderr_bytes;
  EXPECT_EQ(tar.stdout_bytes, "y\n");
  EXPECT_EQ(fs::status(root_ / "ws/u/d").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // Past a gibibyte, as a video or a disk image is (sparse: nothing is
  // written but its last byte).
  auto large = shell("dd if=/dev/zero of=large bs=1 count=1 seek=1100M 2>/dev/null");
  EXPECT_TRUE(large.status.success()) << large.stderr_bytes;
  std::error_code error;
  EXPECT_EQ(fs::file_size(root_ / "ws/large", error), 1100ULL * 1024 * 1024 + 1);
}

// Node reads its memory use in its own /proc entry. The run's first
// process does everywhere; in a root of its own every process does.
TEST_P(OwnProcesses, ProcessesReadTheirOwnProcEntries) {
  if (!installed("node")) GTEST_SKIP() << "no node";
  auto first = run({"/usr/bin/node", "-e", "console.log(process.memoryUsage().rss > 0)"});
  EXPECT_EQ(first.stdout_bytes, "true\n") << first.stderr_bytes;
  if (!GetParam()) return;
  auto child = shell("node -e 'console.log(process.memoryUsage().rss > 0)' && ps -o comm= | grep -c '^ps$'");
  EXPECT_EQ(child.stdout_bytes, "true\n1\n") << child.stderr_bytes;
}

// A run in a root of its own opens terminals of its own; no terminal of
// the outside is in reach in either mode.
TEST_P(OwnProcesses, TerminalsAreTheRunsOwn) {
  int leader = -1;
  int follower = -1;
  char name[64] = {};
  ASSERT_EQ(::openpty(&leader, &follower, name, nullptr, nullptr), 0);
  auto outside = shell(std::string("exec 3<> ") + name + " && echo opened");
  auto controlling = shell("exec 3<> /dev/tty && echo opened");
  ::close(leader);
  ::close(follower);
  EXPECT_EQ(outside.stdout_bytes.find("opened"), std::string::npos) << name;
  EXPECT_EQ(controlling.stdout_bytes.find("opened"), std::string::npos);
  if (!GetParam() || !installed("script")) return;
  auto own = shell("script -qc tty /dev/null");
  EXPECT_EQ(own.stdout_bytes.rfind("/dev/pts/", 0), 0U) << own.stdout_bytes << own.stderr_bytes;
}

// Landlock before ABI 2 refuses every rename and link across folders, and
// before ABI 3 truncation by path; in a root of its own the root holds the
// files and they work. Without one they stay refused (the answer says so).
TEST_P(OwnProcesses, OnTheOldestKernelsMovesBetweenFoldersWorkInARootOfItsOwn) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  confinement::set_abi_for_testing(1);
  auto output = run({"/usr/bin/python3", "-c",
                     "import os\n"
                     "os.makedirs('a'); os.makedirs('b')\n"
                     "open('a/f', 'w').write('x'); open('a/g', 'w').write('y')\n"
                     "def attempt(action):\n"
                     "    try:\n"
                     "        action()\n"
                     "        return 'ok'\n"
                     "    except OSError as error:\n"
                     "        return error.strerror\n"
                     "print(attempt(lambda: os.rename('a/f', 'b/f')), attempt(lambda: os.link('a/g', 'b/g')),\n"
                     "      attempt(lambda: os.truncate('a/g', 0)))\n"});
  if (GetParam()) {
    EXPECT_EQ(output.stdout_bytes, "ok ok ok\n") << output.stderr_bytes;
  } else {
    EXPECT_EQ(output.stdout_bytes.find("ok"), std::string::npos) << output.stdout_bytes;
    EXPECT_NE(output.stdout_bytes.find("Invalid cross-device link"), std::string::npos) << output.stdout_bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, OwnProcesses, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
