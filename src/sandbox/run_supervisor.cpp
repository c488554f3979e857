// The supervising process of one confined run and the child it starts.
//
// Everything after fork runs in a copy of a threaded program whose other
// threads are gone, possibly holding the allocator's or the C library's
// locks: from there on only system calls and code that allocates nothing.
#include "sandbox/run_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "sandbox/confinement.h"
#include "sandbox/etc_reach.h"
#include "sandbox/fork_safe.h"
#include "sandbox/metadata_guard.h"
#include "sandbox/run_cgroup.h"
#include "sandbox/run_local_ipc.h"
#include "sandbox/run_namespaces.h"
#include "sandbox/run_root.h"
#include "sandbox/run_shares.h"
#include "sandbox/socket_memory.h"

namespace run_supervisor {

namespace {

// What the run reports on its report socket: why the child cannot exec,
// or (kStageListener, the descriptor attached) the listening socket of its
// network namespace.
enum Stage : int {
  kStageSetup = 1,
  kStageConfine = 2,
  kStageExec = 3,
  kStageNamespaces = 4,
  kStageListener = 5,
  kStageRoot = 6
};
struct Report {
  int stage;
  int code;
  int detail;  // kStageRoot: the run_root::Step that failed; kStageSetup: the SetupStep
};

// What the run was doing when its start failed before the program's own
// confinement, so the failure says which step it was in words.
enum SetupStep : int {
  kSetupUnknown = 0,
  kSetupJoinGroup,
  kSetupStreams,
  kSetupTable,
  kSetupPipes,
  kSetupGuard,
  kSetupForkFirst,
  kSetupForkChild,
  kSetupChdir,
  kSetupExec,
};

const char* setup_step_text(int step) {
  switch (step) {
    case kSetupJoinGroup: return "joining the run's own control group";
    case kSetupStreams: return "giving the program its standard streams";
    case kSetupTable: return "mapping the supervisor's table of processes";
    case kSetupPipes: return "making the pipes between the supervisor and the run's first process";
    case kSetupGuard: return "making the socket of the supervisor's guard";
    case kSetupForkFirst: return "starting the run's first process";
    case kSetupForkChild: return "starting the program's process";
    case kSetupChdir: return "entering the working folder";
    case kSetupExec: return "running the program";
    default: return "preparing the run";
  }
}

constexpr int kNrPidfdOpen = 434;
constexpr int kNrPidfdSendSignal = 424;
constexpr int kNrCloseRange = 436;
// Processes the supervisor can follow at once; a run is killed long before.
constexpr size_t kMaxTracked = 1 << 16;
// Rounds of killing before the supervisor gives up on a run that keeps
// forking faster than it is killed (it cannot: every round kills all).
constexpr int kMaxKillRounds = 10000;
// What the supervisor writes on the verdict pipe when it ends a run for
// passing a cap.
constexpr char kVerdictProcesses = 'p';
constexpr char kVerdictTasks = 't';
constexpr char kVerdictMemory = 'm';
constexpr char kVerdictKernel = 'k';
// The out-of-memory killer's score a run's processes get: the highest, so
// that whatever a run holds, the kernel ends the run first, never the
// program or its window (browsers set it so for their content processes).
constexpr char kRunOomScore[] = "1000";
// Threads a process of the run may have on average, for RLIMIT_NPROC,
// which counts threads: Node and the JVM start a dozen or more.
constexpr uint64_t kThreadsPerProcess = 16;
// How long the supervisor goes at most without counting its run, whatever
// the machine's task count says.
constexpr long kCountAtLeastEveryMs = 500;

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// ---- small helpers usable after fork ---------------------------------------

void write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] FORK_SAFE_ON_OWN_STACK void report_and_exit(int fd, int stage, int code, int detail = 0) {
  Report report{stage, code, detail};
  write_all(fd, &report, sizeof report);
  ::_exit(127);
}

// Sends `fd` over the report socket with a kStageListener report.
bool send_listener(int socket, int fd) {
  const Report report{kStageListener, 0, 0};
  return fork_safe::send_with_descriptor(socket, &report, sizeof report, fd);
}

long parse_number(const char*& cursor, const char* end) {
  long value = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') value = value * 10 + (*cursor++ - '0');
  return value;
}

// Skips `count` space-separated fields.
void skip_fields(const char*& cursor, const char* end, int count) {
  for (int i = 0; i < count && cursor < end; ++i) {
    while (cursor < end && *cursor != ' ') ++cursor;
    while (cursor < end && *cursor == ' ') ++cursor;
  }
}

// Reads the state, parent and thread count of /proc/<pid>/stat; false when
// it is gone.
bool read_stat(int proc_fd, const char* pid_name, char& state, pid_t& parent, long* threads = nullptr) {
  char path[40];
  size_t length = std::strlen(pid_name);
  if (length + 6 > sizeof path) return false;
  std::memcpy(path, pid_name, length);
  std::memcpy(path + length, "/stat", 6);
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  // The command name may hold spaces and parentheses: fields start after
  // the last ')'. Then: state, parent.
  const char* end = buffer + n;
  const char* close = nullptr;
  for (const char* p = buffer; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close + 4 >= end) return false;
  state = close[2];
  const char* cursor = close + 4;
  parent = static_cast<pid_t>(parse_number(cursor, end));
  if (threads != nullptr) {
    // After the parent: group, session, terminal, its group, flags, four
    // fault counts, four times, priority, nice; then the thread count.
    skip_fields(cursor, end, 16);
    *threads = cursor < end ? parse_number(cursor, end) : 1;
    // A zombie reports its live threads only: none for an ended process,
    // the others for one whose first thread exited. Either way the dead
    // first thread still holds its task until the whole process is reaped.
    if (state == 'Z') *threads += 1;
    if (*threads < 1) *threads = 1;
  }
  return true;
}

// The supervisor's view of the machine's processes, in memory mapped once
// at its start (the heap is not to be used after fork), and the /proc
// descriptors it reads them through, opened before the child starts: no
// limit set on the supervisor later can keep it from looking.
struct Table {
  pid_t* pids = nullptr;
  pid_t* parents = nullptr;
  long* threads = nullptr;
  bool* below = nullptr;
  size_t size = 0;
  int proc_fd = -1;
  int loadavg_fd = -1;
  int meminfo_fd = -1;

  // One bit per possible process number (the kernel's largest pid_max).
  static constexpr size_t kPidLimit = size_t{1} << 22;
  uint8_t* marked = nullptr;

  bool is_marked(pid_t pid) const {
    return pid > 0 && static_cast<size_t>(pid) < kPidLimit && (marked[pid >> 3] & (1u << (pid & 7))) != 0;
  }
  void mark(pid_t pid) {
    if (pid > 0 && static_cast<size_t>(pid) < kPidLimit) marked[pid >> 3] |= static_cast<uint8_t>(1u << (pid & 7));
  }
  void unmark(pid_t pid) {
    if (pid > 0 && static_cast<size_t>(pid) < kPidLimit) marked[pid >> 3] &= static_cast<uint8_t>(~(1u << (pid & 7)));
  }

  bool map() {
    void* bits = ::mmap(nullptr, kPidLimit / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bits == MAP_FAILED) return false;
    marked = static_cast<uint8_t*>(bits);
    const size_t bytes = kMaxTracked * (sizeof(long) + 2 * sizeof(pid_t) + sizeof(bool));
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    threads = static_cast<long*>(memory);
    pids = reinterpret_cast<pid_t*>(threads + kMaxTracked);
    parents = pids + kMaxTracked;
    below = reinterpret_cast<bool*>(parents + kMaxTracked);
    proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    loadavg_fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    meminfo_fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    return true;
  }

  // Reads every process, zombies included (each holds its number until it
  // is reaped, and a process whose first thread exited shows as a zombie
  // while its other threads run), and marks those below `root`; answers
  // how many are, and with `tasks` how many tasks (their threads) they
  // have.
  size_t scan(pid_t root, long* tasks = nullptr) {
    size = 0;
    if (proc_fd < 0 || ::lseek(proc_fd, 0, SEEK_SET) != 0) return 0;
    alignas(8) char entries[8192];
    for (;;) {
      long n = ::syscall(SYS_getdents64, proc_fd, entries, sizeof entries);
      if (n <= 0) break;
      for (long offset = 0; offset < n;) {
        auto* entry = reinterpret_cast<struct dirent64*>(entries + offset);
        offset += entry->d_reclen;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || size >= kMaxTracked) continue;
        char state = 0;
        pid_t parent = 0;
        long count = 1;
        if (!read_stat(proc_fd, entry->d_name, state, parent, &count) || state == 'X') continue;
        const char* cursor = entry->d_name;
        pids[size] = static_cast<pid_t>(parse_number(cursor, cursor + std::strlen(cursor)));
        parents[size] = parent;
        threads[size] = count;
        below[size] = false;
        ++size;
      }
    }
    // Marks in passes until nothing changes: a parent may be listed after
    // its child. A bit per process number says which are marked, so a pass
    // is linear however many processes (thousands of zombies) there are.
    size_t count = 0;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < size; ++i) {
        if (below[i]) continue;
        if (parents[i] == root || is_marked(parents[i])) {
          below[i] = true;
          mark(pids[i]);
          changed = true;
          ++count;
        }
      }
    }
    for (size_t i = 0; i < size; ++i) {
      if (below[i]) unmark(pids[i]);
    }
    if (tasks != nullptr) {
      *tasks = 0;
      for (size_t i = 0; i < size; ++i) {
        if (below[i]) *tasks += threads[i];
      }
    }
    return count;
  }

  // The descriptors the processes the last scan marked hold open, as the
  // kernel reports them in the size of each /proc/<pid>/fd (Linux 6.2 and
  // later; 0 before, where only each process's own limit holds).
  long descriptors_below() const {
    long total = 0;
    char path[32];
    for (size_t i = 0; i < size; ++i) {
      if (!below[i]) continue;
      const size_t at = fork_safe::format_decimal(static_cast<unsigned long>(pids[i]), path);
      std::memcpy(path + at, "/fd", 4);
      struct stat info {};
      if (::fstatat(proc_fd, path, &info, 0) == 0) total += static_cast<long>(info.st_size);
    }
    return total;
  }

  // Whether the processes the last scan marked hold more than `most`
  // descriptors of pipes (each end counts: on the safe side).
  bool pipes_past(long most) const {
    long held = 0;
    char path[32];
    alignas(8) char entries[4096];
    for (size_t i = 0; i < size && held <= most; ++i) {
      if (!below[i]) continue;
      const size_t at = fork_safe::format_decimal(static_cast<unsigned long>(pids[i]), path);
      std::memcpy(path + at, "/fd", 4);
      const int folder = ::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) continue;
      for (long n; held <= most && (n = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;) {
        for (long offset = 0; offset < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
          offset += entry->d_reclen;
          if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
          char target[16];
          const ssize_t length = ::readlinkat(folder, entry->d_name, target, sizeof target);
          if (length > 5 && std::memcmp(target, "pipe:", 5) == 0) ++held;
        }
      }
      ::close(folder);
    }
    return held > most;
  }
};

// Sends SIGKILL to `pid` if it is still the process whose parent was seen
// as `parent` (a pid file descriptor pins the process, so a number reused
// meanwhile is never hit).
void kill_if_still(int proc_fd, pid_t pid, pid_t parent) {
  const long pidfd = ::syscall(kNrPidfdOpen, pid, 0);
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(pid, SIGKILL);
    return;
  }
  char name[16];
  name[fork_safe::format_decimal(static_cast<unsigned long>(pid), name)] = '\0';
  char state = 0;
  pid_t now_parent = 0;
  const bool same = read_stat(proc_fd, name, state, now_parent) && now_parent == parent;
  // A process handed to us since the scan (its parent died) is ours too.
  if (same || now_parent == ::getpid()) ::syscall(kNrPidfdSendSignal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
  ::close(static_cast<int>(pidfd));
}

// The number of tasks on the whole machine (/proc/loadavg's "running/total"),
// or -1 when unreadable. Cheap enough to read at every count interval.
long machine_tasks(int fd) {
  if (fd < 0) return -1;
  char buffer[128];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return -1;
  const char* end = buffer + n;
  const char* cursor = buffer;
  while (cursor < end && *cursor != '/') ++cursor;
  if (cursor == end) return -1;
  ++cursor;
  return parse_number(cursor, end);
}

// One field of /proc/meminfo in bytes ("\nShmem:"), or -1.
long long meminfo_field(const char* buffer, const char* end, const char* key) {
  const char* line = std::strstr(buffer, key);
  if (line == nullptr) return -1;
  const char* cursor = line + std::strlen(key);
  while (cursor < end && *cursor == ' ') ++cursor;
  return static_cast<long long>(parse_number(cursor, end)) * 1024;
}

// What the supervisor reads of the machine's memory, -1 where unreadable:
// its shared memory (Shmem: tmpfs files, shared anonymous mappings and
// memory files, mapped or not), what a run without a group of its own can
// hold beyond its processes' limits; and its unreclaimable kernel objects
// (SUnreclaim: descriptors, event and file watches, socket buffers' heads),
// which no share but memory bounds.
struct MachineMemory {
  long long shared = -1;
  long long kernel_objects = -1;
};

MachineMemory machine_memory(int fd) {
  if (fd < 0) return {};
  char buffer[4096];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return {meminfo_field(buffer, buffer + n, "\nShmem:"), meminfo_field(buffer, buffer + n, "\nSUnreclaim:")};
}

// Whether the machine's `now` grew past `bound` since `start` (both read).
bool grew_past(long long start, long long now, uint64_t bound) {
  return start >= 0 && now >= 0 && now - start > static_cast<long long>(bound);
}

// Gives every process of the run found by the last scan the out-of-memory
// killer's highest score, but `first`. For a user other than root: the
// child cannot write its own score before its exec (it shares the
// non-dumpable supervisor's memory, so its /proc entry is root's), but its
// programs can be written once they have started. In namespaces the child
// cannot write it at all (the run's /proc is read-only), and the run's
// first process must keep the supervisor's: the two share their memory,
// and a score written for one is the other's too.
void score_run_processes(const Table& table, pid_t first) {
  char path[48] = "/proc/";
  for (size_t i = 0; i < table.size; ++i) {
    if (!table.below[i] || table.pids[i] == first) continue;
    const size_t at = 6 + fork_safe::format_decimal(static_cast<unsigned long>(table.pids[i]), path + 6);
    std::memcpy(path + at, "/oom_score_adj", 15);
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    write_all(fd, kRunOomScore, sizeof kRunOomScore - 1);
    ::close(fd);
  }
}

struct ChildEnd {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

// Reaps every child that has ended (orphans handed to us included).
void reap(ChildEnd& child) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    if (done == child.pid) {
      child.reaped = true;
      child.status = status;
    }
  }
}

void pause_briefly() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

// Whether the supervisor has no child left, ended or not. Once the child is
// reaped, every process of the run descends from a child of ours (an orphan
// is handed to us), so then nothing of the run is left.
bool no_children_left(ChildEnd& child) {
  int status = 0;
  pid_t done = ::waitpid(-1, &status, WNOHANG);
  if (done == child.pid) {
    child.reaped = true;
    child.status = status;
  }
  return done < 0 && errno == ECHILD;
}

// Kills everything below the supervisor and reaps it, until nothing is left.
void kill_everything(Table& table, ChildEnd& child) {
  const pid_t self = ::getpid();
  reap(child);
  if (child.reaped && no_children_left(child)) return;
  for (int round = 0; round < kMaxKillRounds; ++round) {
    const size_t found = table.scan(self);
    for (size_t i = 0; i < table.size; ++i) {
      if (table.below[i]) kill_if_still(table.proc_fd, table.pids[i], table.parents[i]);
    }
    reap(child);
    if (found > 0) {
      if (round > 0) pause_briefly();
      continue;
    }
    if (no_children_left(child)) return;
    pause_briefly();  // killed children not yet ended
  }
}

void set_limit(int resource, uint64_t value) {
  rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  ::setrlimit(resource, &limit);
}

// Ends the supervisor the way the child ended, so the program reads the
// child's status; a run stopped from outside ends as if killed.
[[noreturn]] void exit_like(const ChildEnd& child) {
  if (child.reaped && WIFEXITED(child.status)) ::_exit(WEXITSTATUS(child.status));
  int signal = child.reaped && WIFSIGNALED(child.status) ? WTERMSIG(child.status) : SIGKILL;
  set_limit(RLIMIT_CORE, 0);  // a copy of the program must never be dumped
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

// Closes the descriptors from `first` to `last`.
void close_range_of(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(kNrCloseRange, first, last, 0) == 0) return;
  rlimit limit{};
  unsigned top = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
    top = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned fd = first; fd <= last && fd <= top; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor but `keep` (sorted, ascending).
void close_all_but(const int* keep, size_t count) {
  unsigned next = 0;
  for (size_t i = 0; i < count; ++i) {
    if (keep[i] < 0) continue;
    const auto fd = static_cast<unsigned>(keep[i]);
    if (fd > next) close_range_of(next, fd - 1);
    if (fd + 1 > next) next = fd + 1;
  }
  close_range_of(next, ~0U);
}

void sort_small(int* values, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    for (size_t j = i; j > 0 && values[j - 1] > values[j]; --j) {
      int swap = values[j];
      values[j] = values[j - 1];
      values[j - 1] = swap;
    }
  }
}


// The write end on which the child says whether it joined the run's group
// ('y') or was refused ('n'); -1 once said, or with no group. Global so
// that the processes that share the child's memory see it spent.
int g_joined = -1;

struct Plan {
  const confinement::Ruleset* ruleset;
  const Spawn* spawn;
  int lifeline;
  int error;    // the report socket
  int verdict;  // why the supervisor ended the run, when it did
  uint64_t nproc;  // 0: not limited this way
  run_cgroup::Group* group;  // the run's own group; not counted() where none
  run_shares::Shares shares;
  int guard = -1;  // the child's end of the metadata guard's socket
};

// What a run holds in the kernel that no process limit sees and a group
// counts only in part: the bytes its sockets hold, and the kernel objects
// the machine gained since the run began (descriptors, epoll and inotify
// watches, the heads of socket buffers; epoll watches have no per-user
// share but the user's whole one). Either past its bound ends the run.
// Another program growing the machine's objects as fast meanwhile ends the
// run too, which errs on the safe side.
class KernelWatch {
 public:
  KernelWatch(const Plan& plan, int meminfo) : plan_(plan), meminfo_(meminfo) {}

  // Opens what it reads, in the run's network namespace when it has one,
  // and takes the starting counts.
  MachineMemory start() {
    const std::vector<uint16_t>& ports = plan_.ruleset->tcp_ports();
    sockets_.open(plan_.ruleset->in_namespaces(), ::getuid(), ports.data(), ports.size());
    start_sockets_ = sockets_.unix_bytes();
    start_ = machine_memory(meminfo_);
    return start_;
  }

  // The machine's kernel objects are read at every look; the sockets as
  // often as asking costs at most a fiftieth of the time between two asks
  // (at every look for a run's own namespace, less often where the machine
  // has thousands of sockets to go through).
  bool past_bound(const MachineMemory& now) {
    const confinement::Limits& limits = plan_.ruleset->limits();
    if (grew_past(start_.kernel_objects, now.kernel_objects, limits.kernel_object_bytes)) return true;
    const long long began = monotonic_us();
    if (began < next_sockets_) return false;
    const long long held = sockets_.bytes();
    next_sockets_ = began + (monotonic_us() - began) * kSocketAskRatio;
    return grew_past(start_sockets_, held, limits.socket_bytes);
  }

 private:
  static constexpr long long kSocketAskRatio = 50;
  const Plan& plan_;
  int meminfo_;
  socket_memory::Probe sockets_;
  long long start_sockets_ = -1;
  long long next_sockets_ = 0;
  MachineMemory start_{};
};

// Puts the calling process, the child, where the kernel counts the run: its
// group, and the out-of-memory killer's first choice. Both pass to every
// process it starts. The group is joined through a descriptor the program
// opened, so also from within the run's own root; the score is written
// where the machine's /proc is still in view (without namespaces; else the
// supervisor gives it). In namespaces the run's first process stays out of
// the group: it shares the supervisor's memory, and the group's
// out-of-memory killer, which ends every process sharing its victim's
// memory, would end the supervisor with it.
// A run never fails for its group: where the kernel refuses the move, the
// run goes on outside it and the supervisor, told so through `g_joined`,
// counts it by its own watch.
void account_for_run(const Plan& plan) {
  // A refused move, or a group another program removed between its making
  // and this join (a service manager trimming empty groups it takes for its
  // own answers ENODEV), leaves the run outside it: the supervisor is told
  // and counts the run itself.
  if (g_joined >= 0) {
    const char joined = plan.group->join() == 0 ? 'y' : 'n';
    write_all(g_joined, &joined, 1);
    ::close(g_joined);
    g_joined = -1;  // the processes this one starts have nothing to say
  }
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    write_all(fd, kRunOomScore, sizeof kRunOomScore - 1);
    ::close(fd);
  }
}

// The confined child: its group, limits, streams, folder and confinement,
// then the program. `parent` is its parent as it sees it (the supervisor,
// or process 1 of the run's PID namespace). Never returns.
[[noreturn]] FORK_SAFE_ON_OWN_STACK void become_child(const Plan& plan, pid_t parent, bool own_proc = false) {
  const Spawn& spawn = *plan.spawn;
  // A session of its own, not only a group: no process of the run can then
  // join a process group outside it (a group is joined only within its
  // session), so a signal to the run's own group stays in the run.
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::close(plan.lifeline);
  ::close(plan.verdict);
  account_for_run(plan);

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int sources[3];
  for (int target = 0; target < 3; ++target) {
    if (spawn.inherit[target]) {
      sources[target] = target;
    } else if (spawn.stdio[target] >= 0) {
      sources[target] = spawn.stdio[target];
    } else {
      sources[target] = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (sources[target] < 0) report_and_exit(plan.error, kStageSetup, errno, kSetupStreams);
    }
  }
  // Sources are above the standard numbers (pipes and /dev/null opened while
  // 0-2 are taken), so no dup2 overwrites a later source.
  for (int target = 0; target < 3; ++target) {
    if (sources[target] == target) continue;
    if (::dup2(sources[target], target) < 0) report_and_exit(plan.error, kStageSetup, errno, kSetupStreams);
  }

  if (plan.nproc > 0) set_limit(RLIMIT_NPROC, plan.nproc);
  const confinement::Limits& limits = plan.ruleset->limits();
  // Where a group counts the run's memory, whatever holds it, the per-process
  // limit would only end programs that reserve address space they never
  // use (a sanitizer's shadow memory, runtimes' arenas); a tighter one a
  // caller asked for stands.
  if (!plan.group->counted() || limits.data_bytes < limits.memory_bytes) set_limit(RLIMIT_DATA, limits.data_bytes);
  set_limit(RLIMIT_FSIZE, limits.file_bytes);
  set_limit(RLIMIT_CORE, 0);
  if (limits.cpu_seconds > 0) set_limit(RLIMIT_CPU, limits.cpu_seconds);

  if (spawn.cwd != nullptr && ::chdir(spawn.cwd) != 0) report_and_exit(plan.error, kStageExec, errno, kSetupChdir);
  if (int code = plan.ruleset->confine_this_process(parent, plan.guard, own_proc); code != 0) {
    report_and_exit(plan.error, kStageConfine, code);
  }
  // Last: the filter's descriptor went to the supervisor under the limit
  // the program has, so a run starts whatever the others hold in flight.
  set_limit(RLIMIT_NOFILE, plan.shares.open_files);
  ::execve(spawn.program, spawn.argv, spawn.envp);
  report_and_exit(plan.error, kStageExec, errno, kSetupExec);
}

// What the started child needs from its parent's stack: it shares its
// parent's memory until it execs (fork_safe::start_sharing_memory).
struct ChildStart {
  const Plan* plan;
  pid_t parent;
  bool own_proc;
  int close[2];  // the parent's ends the child must not hold
};

FORK_SAFE_ON_OWN_STACK int run_child(void* argument) {
  const auto& start = *static_cast<const ChildStart*>(argument);
  for (int fd : start.close) {
    if (fd >= 0) ::close(fd);
  }
  become_child(*start.plan, start.parent, start.own_proc);
}

// Starts the confined child without copying the caller's address space
// (a copy of the whole program): it shares it until its exec, the caller
// held meanwhile, which costs nothing the caller would not spend waiting
// for the child's word anyway. Its id, or -errno.
pid_t start_child(const Plan& plan, pid_t parent, bool own_proc, int close_a, int close_b) {
  ChildStart start{&plan, parent, own_proc, {close_a, close_b}};
  return fork_safe::start_sharing_memory(run_child, &start);
}

// What the first process does once it has let the supervisor go on: it
// shares the supervisor's memory and the one thread's storage, so only raw
// system calls on its own stack. Reaps whatever is handed to it and ends
// when the child ends, with the child's wait status written to
// `status_out`. Never returns.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void reap_until(pid_t child, int status_out) {
  for (;;) {
    int status = 0;
    const long done = fork_safe::raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), 0);
    if (done == -EINTR) continue;
    if (done == child) {
      fork_safe::raw_syscall(SYS_write, status_out, reinterpret_cast<long>(&status), sizeof status);
      fork_safe::raw_syscall(SYS_exit_group, 0);
    }
    if (done < 0) fork_safe::raw_syscall(SYS_exit_group, 127);
  }
}

// Process 1 of the run's PID namespace: starts the child, reaps whatever
// is handed to it, and ends when the child ends, which ends everything left
// in the namespace (the kernel kills it). Writes the child's wait status to
// `status_out` first. It runs our code only, holds no capability the child
// could use (the child drops them all) and, as the namespace's first
// process, takes no signal from inside it. It is no copy of the program:
// it shares the supervisor's memory (fork_safe::start_sharing_memory_for_life)
// and releases the supervisor once the child runs. Never returns.
[[noreturn]] FORK_SAFE_ON_OWN_STACK void become_first_process(const Plan& plan, int supervisor_alive, int status_out,
                                                              int release) {
  // The supervisor is outside this namespace: its death must end the run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{supervisor_alive, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(127);  // it died before the line above
  fork_safe::set_name("run-first");
  ::close(plan.lifeline);
  ::close(plan.verdict);
  run_root::Step step = run_root::Step::None;
  bool own_proc = false;
  if (int code = run_root::enter(plan.ruleset->root_plan(), &step, &own_proc); code != 0) {
    report_and_exit(plan.error, kStageRoot, code, static_cast<int>(step));
  }
  // The child says whether it joined the group, and marks it said in the
  // memory the three share: this process's own copy of the end is closed
  // after.
  const int joined = g_joined;
  const pid_t child = start_child(plan, 1, own_proc, supervisor_alive, status_out);
  if (child < 0) report_and_exit(plan.error, kStageSetup, -child, kSetupForkChild);
  if (joined >= 0) ::close(joined);
  // Only the child sends the supervisor its filter's descriptor: should it
  // fail before, the supervisor sees the socket end.
  if (plan.guard >= 0) ::close(plan.guard);
  ::close(plan.error);
  for (int i = 0; i < 3; ++i) {
    if (plan.spawn->stdio[i] > 2) ::close(plan.spawn->stdio[i]);
  }
  fork_safe::release_caller(release);
  reap_until(child, status_out);
}

// What the first process takes from the supervisor's stack before it
// releases it.
struct FirstStart {
  const Plan* plan;
  int close[3];  // the supervisor's ends the first process must not hold
  int alive;
  int status_out;
};

FORK_SAFE_ON_OWN_STACK int run_first_process(void* argument, int release) {
  const FirstStart start = *static_cast<const FirstStart*>(argument);
  for (int fd : start.close) {
    if (fd >= 0) ::close(fd);
  }
  become_first_process(*start.plan, start.alive, start.status_out, release);
}

// The wait status the first process passed on; a run killed before it
// could pass one on ends as killed.
int child_status_from(int status_in) {
  int status = 0;
  if (::read(status_in, &status, sizeof status) == static_cast<ssize_t>(sizeof status)) return status;
  return SIGKILL;  // as waitpid reports a process killed by it
}

// Makes the run's namespaces and, for a run that may use the network,
// hands the program the listening socket of the new network namespace.
// Answers 0 or the errno, with the step that failed in `failed`.
int enter_namespaces(const Plan& plan, run_namespaces::Step* failed) {
  // Loopback is up in every run's own network namespace, reaching only the
  // run: a program that lists its interfaces finds it, as by hand.
  if (int code = run_namespaces::enter(true, failed); code != 0) return code;
  // Best kept: a kernel without per-namespace limits still runs the run,
  // held to the user's limits alone.
  run_shares::limit_namespace(plan.shares);
  if (!plan.ruleset->bridges_network()) return 0;
  *failed = run_namespaces::Step::Loopback;
  const int listener = run_namespaces::listen_on_loopback(confinement::kNamespaceProxyPort);
  if (listener < 0) return -listener;
  const bool sent = send_listener(plan.error, listener);
  ::close(listener);
  return sent ? 0 : EPIPE;
}

// Receives one descriptor sent with SCM_RIGHTS; -1 when the socket ends
// without one.
int receive_descriptor(int socket) {
  char byte = 0;
  int fd = -1;
  if (fork_safe::receive_with_descriptor(socket, &byte, 1, &fd) <= 0 && fd >= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The supervisor acts for the run from here on (metadata_guard.h): it
// keeps no capability the run's own processes lack, so what it does for
// them the kernel judges as if they had asked.
void give_up_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, none);
}

// The supervisor: starts the child and contains the run. Never returns.
[[noreturn]] void supervise(const Plan& given) {
  Plan plan = given;
  // Keep only what the run needs; every other descriptor of the program
  // (other runs' pipes among them) would otherwise live as long as this.
  // The rules' folders, and the /etc entries their reach holds.
  constexpr size_t kRuleDescriptors = 240 + etc_reach::kMaxHeld;
  constexpr size_t kGroupDescriptors = 8;  // four a side
  int keep[kRuleDescriptors + kGroupDescriptors + 8];
  size_t kept = plan.ruleset->descriptors(keep, kRuleDescriptors);
  kept += plan.group->descriptors(keep + kept, kGroupDescriptors);
  keep[kept++] = plan.lifeline;
  keep[kept++] = plan.error;
  keep[kept++] = plan.verdict;
  for (int i = 0; i < 3; ++i) {
    if (plan.spawn->stdio[i] >= 0) keep[kept++] = plan.spawn->stdio[i];
    keep[kept++] = i;
  }
  sort_small(keep, kept);
  close_all_but(keep, kept);

  // It holds a copy of the program's memory: nothing may read it.
  ::prctl(PR_SET_DUMPABLE, 0);
  fork_safe::set_name("run-supervisor");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);

  Table table;
  if (!table.map()) report_and_exit(plan.error, kStageSetup, errno, kSetupTable);
  const pid_t self = ::getpid();
  const bool namespaces = plan.ruleset->in_namespaces();
  // In namespaces the run's first process passes the child's status on
  // through `status`, and sees the supervisor gone when `alive` closes.
  int status[2] = {-1, -1};
  int alive[2] = {-1, -1};
  if (namespaces) {
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) {
      report_and_exit(plan.error, kStageSetup, errno, kSetupPipes);
    }
    run_namespaces::Step failed = run_namespaces::Step::None;
    if (int code = enter_namespaces(plan, &failed); code != 0) {
      report_and_exit(plan.error, kStageNamespaces, code, static_cast<int>(failed));
    }
  }
  // Without namespaces, calls that change a file's metadata come to the
  // supervisor: the child sends the filter's descriptor for them here.
  int guard[2] = {-1, -1};
  if (plan.ruleset->guards_metadata() &&
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, guard) != 0) {
    report_and_exit(plan.error, kStageSetup, errno, kSetupGuard);
  }
  plan.guard = guard[1];
  int joined[2] = {-1, -1};
  if (plan.group->counted()) {
    if (::pipe2(joined, O_CLOEXEC) != 0) report_and_exit(plan.error, kStageSetup, errno);
    g_joined = joined[1];
  }
  ChildEnd child;
  if (!namespaces) {
    child.pid = start_child(plan, self, false, guard[0], -1);
    if (child.pid < 0) report_and_exit(plan.error, kStageSetup, -child.pid, kSetupForkChild);
  } else {
    FirstStart first{&plan, {status[0], alive[1], guard[0]}, alive[0], status[1]};
    child.pid = fork_safe::start_sharing_memory_for_life(run_first_process, &first);
    if (child.pid < 0) report_and_exit(plan.error, kStageSetup, -child.pid, kSetupForkFirst);
  }
  if (namespaces) {
    ::close(status[1]);
    ::close(alive[0]);
  }
  // The child joins before its exec, which comes before the supervisor goes
  // on: its word is there (or the pipe ends with the processes that held it).
  bool joined_group = false;
  if (joined[0] >= 0) {
    ::close(joined[1]);
    g_joined = -1;
    char said = 0;
    ssize_t n;
    while ((n = ::read(joined[0], &said, 1)) < 0 && errno == EINTR) {
    }
    joined_group = n == 1 && said == 'y';
    ::close(joined[0]);
  }
  int listener = -1;
  metadata_guard::Roots roots;
  run_local_ipc::State local;
  if (guard[0] >= 0) {
    ::close(guard[1]);
    // Sent before the child's program starts, or the socket ends with it.
    listener = receive_descriptor(guard[0]);
    ::close(guard[0]);
    int writable[metadata_guard::Roots::kMax];
    const size_t count = plan.ruleset->writable_descriptors(writable, metadata_guard::Roots::kMax);
    for (size_t i = 0; i < count; ++i) roots.add(writable[i]);
    const size_t own = plan.ruleset->own_folder_descriptors(writable, metadata_guard::Roots::kMax);
    for (size_t i = 0; i < own; ++i) local.socket_folders.add(writable[i]);
    local.own_network = namespaces;
    local.open();
    give_up_capabilities();
  }
  ::close(plan.error);
  for (int i = 0; i < 3; ++i) {
    if (plan.spawn->stdio[i] > 2) ::close(plan.spawn->stdio[i]);
  }
  const long pidfd = ::syscall(kNrPidfdOpen, child.pid, 0);
  run_shares::Counter shares(plan.shares);
  // The user's descriptors in flight, asked at each count; not where they
  // were past the alarm before the run began (nothing to tell the run's
  // from another program's then).
  run_shares::InFlight in_flight;
  const bool watch_in_flight = in_flight.open() && !in_flight.past(run_shares::kInFlightAlarm);

  const int interval = static_cast<int>(kCountInterval.count());
  // Counting the run means reading every process's /proc entry; that is
  // done only once the machine as a whole has grown by half of what the
  // run may still add since the last count (the machine's count is of
  // tasks, threads included, so it grows at least as fast as the run, less
  // what ends elsewhere meanwhile, which the half leaves room for). Both
  // caps are counted: processes, and tasks, which root's processes may
  // otherwise make without any per-user limit.
  const long most_processes = static_cast<long>(plan.ruleset->limits().processes);
  const long most_tasks = static_cast<long>(plan.ruleset->limits().tasks);
  const long start_tasks = machine_tasks(table.loadavg_fd);
  long recount_above = start_tasks < 0 ? -1 : start_tasks + std::min(most_processes, most_tasks) / 2;
  // Without a group, memory the run holds outside its processes' limits
  // (memory files, shared mappings, tmpfs) is seen only as the machine's
  // shared memory growing: past the run's bound the run ends. Another
  // program growing it as fast meanwhile ends the run too, which errs on
  // the safe side. A group is trusted only while the bounds it was made
  // with still read back: a manager that rewrote them (or a group removed
  // under the run) leaves the run counted by this watch from then on.
  run_cgroup::Group& group = *plan.group;
  const confinement::Limits& limits = plan.ruleset->limits();
  bool group_holds = group.counted() && joined_group;
  const uint64_t most_shared = run_cgroup::memory_bound(limits.memory_bytes);
  KernelWatch kernel(plan, table.meminfo_fd);
  const MachineMemory start_memory = kernel.start();
  char verdict = 0;
  // As root, without namespaces, the child gave itself the score, and every
  // process of the run inherits it; otherwise it is given at each count,
  // the first one at the first wake.
  const bool score_after_start = ::geteuid() != 0 || namespaces;
  long next_count = monotonic_ms() + (score_after_start ? 0 : kCountAtLeastEveryMs);
  long next_look = 0;
  // The filter's listener hangs up once no process of the run is left under
  // the filter, which comes before the child can be reaped (the first
  // process, in namespaces, still has to end): from then on it would wake
  // the loop at once, round after round, taking a processor the run's end
  // needs. Nothing can be handed over on it any more, so it is left out.
  int listening = listener;
  for (;;) {
    pollfd watched[4] = {{plan.lifeline, POLLIN, 0}, {signals, POLLIN, 0}, {listening, POLLIN, 0},
                         {static_cast<int>(pidfd), POLLIN, 0}};
    const nfds_t count = pidfd >= 0 ? 4 : 3;
    const int ready = ::poll(watched, count, interval);
    reap(child);
    if (child.reaped) break;
    if (ready > 0 && (watched[0].revents != 0 || watched[1].revents != 0)) break;
    if (ready > 0 && (watched[2].revents & POLLIN) != 0) metadata_guard::serve_one(listener, roots, &local, &shares);
    if (ready > 0 && (watched[2].revents & POLLIN) == 0 && (watched[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      listening = -1;
    }
    // What the run holds is looked at once an interval, however often calls
    // it hands over wake the supervisor.
    if (monotonic_ms() >= next_look) {
      next_look = monotonic_ms() + interval;
      if (group_holds && !group.bounds_hold()) group_holds = false;
      // The kernel refused the run a task at its cap, or its out-of-memory
      // killer ended one of the run's processes: the run ends whole.
      const MachineMemory memory = machine_memory(table.meminfo_fd);
      if (group_holds) {
        verdict = group.tasks_refused() ? kVerdictTasks : group.memory_exhausted() ? kVerdictMemory : 0;
      } else if (grew_past(start_memory.shared, memory.shared, most_shared)) {
        verdict = kVerdictMemory;
      }
      if (verdict == 0 && kernel.past_bound(memory)) verdict = kVerdictKernel;
    }
    if (verdict != 0) break;
    const long tasks = machine_tasks(table.loadavg_fd);
    // The machine's count can hide the run's growth when other programs end
    // as many tasks meanwhile: the run is counted every so often anyway.
    if (tasks < 0 || recount_above < 0 || tasks > recount_above || monotonic_ms() >= next_count) {
      next_count = monotonic_ms() + kCountAtLeastEveryMs;
      long run_tasks = 0;
      const auto found = static_cast<long>(table.scan(self, &run_tasks));
      if (score_after_start) score_run_processes(table, namespaces ? child.pid : -1);
      verdict = found > most_processes ? kVerdictProcesses : run_tasks > most_tasks ? kVerdictTasks : 0;
      if (verdict == 0 && table.descriptors_below() > static_cast<long>(limits.descriptors)) verdict = kVerdictKernel;
      // Pipes draw on the user's pipe budget, which the kernel keeps for
      // all of the user's programs.
      if (verdict == 0 && table.pipes_past(static_cast<long>(limits.pipes))) verdict = kVerdictKernel;
      if (verdict == 0 && watch_in_flight && in_flight.past(run_shares::kInFlightAlarm)) verdict = kVerdictKernel;
      if (verdict != 0) break;
      recount_above = tasks < 0 ? -1 : tasks + std::min(most_processes - found, most_tasks - run_tasks) / 2;
    }
  }
  // A run may end by itself right after the kernel refused it a task at
  // its cap (a program that gives up), or by the out-of-memory killer's
  // very kill: its answer still says why.
  if (verdict == 0 && group_holds) {
    verdict = group.tasks_refused() ? kVerdictTasks : group.memory_exhausted() ? kVerdictMemory : 0;
  }
  if (verdict != 0) write_all(plan.verdict, &verdict, 1);
  // In namespaces, killing the first process ends everything in them; the
  // scan that follows finds nothing left but is kept for the other path.
  if (namespaces && !child.reaped && pidfd >= 0) {
    ::syscall(kNrPidfdSendSignal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
  }
  // The group names every task of the run, wherever it went; the scan
  // below then reaps what was ours.
  group.end();
  kill_everything(table, child);
  group.remove();
  // What the run made in the machine's /dev/shm goes with it.
  local.end();
  if (namespaces && child.reaped) child.status = child_status_from(status[0]);
  exit_like(child);
}

// Processes (threads included) of this real user, as RLIMIT_NPROC counts
// them; 0 where the kernel does not limit it (root).
uint64_t user_tasks() {
  if (::getuid() == 0) return 0;
  const std::string uid = std::to_string(::getuid());
  uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool mine = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) {
        std::istringstream fields(line.substr(4));
        std::string real;
        fields >> real;
        mine = real == uid;
      } else if (mine && line.starts_with("Threads:")) {
        total += std::stoull(line.substr(8));
        break;
      }
    }
  }
  return total;
}

// Whether the kernel counts RLIMIT_NPROC per user namespace (Linux 5.14 and
// later); before, it counted all of the user's tasks however nested.
bool counts_per_namespace() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 14);
}

// Reads one report from the report socket, with the descriptor a
// kStageListener report carries (-1 otherwise). False at its end.
bool read_report(int socket, Report& report, int& attached) {
  const ssize_t n = fork_safe::receive_with_descriptor(socket, &report, sizeof report, &attached);
  if (n == static_cast<ssize_t>(sizeof report)) return true;
  if (attached >= 0) ::close(attached);
  attached = -1;
  return false;
}

}  // namespace

Verdict verdict_of(int fd) {
  if (fd < 0) return Verdict::None;
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, 0) != 1 || ::read(fd, &byte, 1) != 1) return Verdict::None;
  if (byte == kVerdictProcesses) return Verdict::TooManyProcesses;
  if (byte == kVerdictTasks) return Verdict::TooManyTasks;
  if (byte == kVerdictMemory) return Verdict::TooMuchMemory;
  if (byte == kVerdictKernel) return Verdict::TooMuchKernelMemory;
  return Verdict::None;
}

namespace {

// The cap a verdict names, in the words of the program's children.
process::RunCap cap_reached(int fd) {
  const Verdict verdict = verdict_of(fd);
  if (verdict == Verdict::TooManyProcesses) return process::RunCap::Processes;
  if (verdict == Verdict::TooManyTasks) return process::RunCap::Tasks;
  if (verdict == Verdict::TooMuchMemory) return process::RunCap::Memory;
  if (verdict == Verdict::TooMuchKernelMemory) return process::RunCap::KernelMemory;
  return process::RunCap::None;
}

}  // namespace

Result<Started> start(const confinement::Ruleset& ruleset, const Spawn& spawn) {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return oserr::error(errno);
  // A socket rather than a pipe: the run's network namespace passes its
  // listening socket on it.
  int reports[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reports) != 0) {
    int code = errno;
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return oserr::error(code);
  }
  int verdict[2];
  if (::pipe2(verdict, O_CLOEXEC) != 0) {
    int code = errno;
    for (int fd : {lifeline[0], lifeline[1], reports[0], reports[1]}) ::close(fd);
    return oserr::error(code);
  }
  const confinement::Limits& limits = ruleset.limits();
  // In namespaces the kernel counts the tasks of the run's own user
  // namespace apart from the user's others: the limit is the run's cap,
  // the supervisor and the first process (both in that namespace) beside
  // it, so the run is held there and its count sees it pass. Without them
  // it counts all the user's tasks, so the limit only keeps a runaway from
  // taking the user's whole share; root is not limited this way.
  const bool own_count = ruleset.in_namespaces() && counts_per_namespace();
  const uint64_t user = own_count ? 0 : user_tasks();
  const uint64_t nproc = own_count ? limits.tasks + 2
                         : user == 0             ? 0
                                                 : user + limits.processes * kThreadsPerProcess;
  run_cgroup::Group group = run_cgroup::Group::make(limits.memory_bytes, limits.tasks);
  Plan plan{&ruleset, &spawn, lifeline[0], reports[1], verdict[1], nproc, &group, run_shares::for_runs()};

  const pid_t pid = fork_safe::fork_copy();
  if (pid < 0) {
    int code = errno;
    for (int fd : {lifeline[0], lifeline[1], reports[0], reports[1], verdict[0], verdict[1]}) ::close(fd);
    group.remove();
    return oserr::error(code);
  }
  if (pid == 0) {
    ::close(lifeline[1]);
    ::close(reports[0]);
    ::close(verdict[0]);
    ::setpgid(0, 0);
    supervise(plan);
  }
  // Both sides set the group, so it holds whichever runs first.
  ::setpgid(pid, pid);
  group.remove_after(pid);
  ::close(lifeline[0]);
  ::close(reports[1]);
  ::close(verdict[1]);

  // The socket ends once the child has started its program (its copy
  // closes on exec), or with the report of why it could not.
  Report report{};
  bool failed = false;
  for (int attached = -1; read_report(reports[0], report, attached);) {
    if (report.stage == kStageListener) {
      if (attached >= 0 && ruleset.bridges_network()) {
        ruleset.hand_over_listener(attached);
      } else if (attached >= 0) {
        ::close(attached);
      }
      continue;
    }
    failed = true;
    break;
  }
  ::close(reports[0]);
  if (!failed) return Started{pid, lifeline[1], verdict[0], cap_reached, run_cgroup::reaped};

  // The child never ran: end the supervisor and leave no zombie.
  ::close(lifeline[1]);
  ::close(verdict[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run_cgroup::reaped(pid);
  if (report.stage == kStageConfine) {
    return fail("the confinement could not be laid on the child: " + oserr::text(report.code));
  }
  if (report.stage == kStageNamespaces) {
    return fail(std::string("the run's namespaces could not be made: ") +
                run_namespaces::step_name(static_cast<run_namespaces::Step>(report.detail)) + " failed (" +
                oserr::text(report.code) + ")");
  }
  if (report.stage == kStageRoot) {
    return fail(std::string("the run's own root could not be built: ") +
                run_root::step_name(static_cast<run_root::Step>(report.detail)) + " failed (" +
                oserr::text(report.code) + ")");
  }
  return fail(std::string("the run could not be started: ") + setup_step_text(report.detail) + " failed (" +
              oserr::text(report.code) + ")");
}

}  // namespace run_supervisor

namespace confinement {

// A child confined by a ruleset starts under the supervisor that contains
// its run.
Result<process::Confinement::Started> Ruleset::start(const process::Confinement::Spawn& spawn) const {
  return run_supervisor::start(*this, spawn);
}

}  // namespace confinement
