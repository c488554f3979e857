// The supervising process of one confined run and the child it starts.
//
// Everything after fork runs in a copy of a threaded program whose other
// threads are gone, possibly holding the allocator's or the C library's
// locks: from there on only system calls and code that allocates nothing.
#include "platform/run_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/confinement.h"
#include "platform/os_error.h"

namespace run_supervisor {

namespace {

// What the child reports on the error pipe when it cannot exec.
enum Stage : int { kStageSetup = 1, kStageConfine = 2, kStageExec = 3 };
struct Report {
  int stage;
  int code;
};

constexpr int kNrPidfdOpen = 434;
constexpr int kNrPidfdSendSignal = 424;
constexpr int kNrCloseRange = 436;
// Processes the supervisor can follow at once; a run is killed long before.
constexpr size_t kMaxTracked = 1 << 16;
// Rounds of killing before the supervisor gives up on a run that keeps
// forking faster than it is killed (it cannot: every round kills all).
constexpr int kMaxKillRounds = 10000;
// Threads a process of the run may have on average, for RLIMIT_NPROC,
// which counts threads: Node and the JVM start a dozen or more.
constexpr uint64_t kThreadsPerProcess = 16;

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

[[noreturn]] void report_and_exit(int fd, int stage, int code) {
  Report report{stage, code};
  write_all(fd, &report, sizeof report);
  ::_exit(127);
}

// Decimal digits of `value` into `out` (no terminator); the length.
size_t format_number(long value, char* out) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < sizeof digits);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

long parse_number(const char*& cursor, const char* end) {
  long value = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') value = value * 10 + (*cursor++ - '0');
  return value;
}

// Reads the state and parent of /proc/<pid>/stat; false when it is gone.
bool read_stat(int proc_fd, const char* pid_name, char& state, pid_t& parent) {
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
  return true;
}

// The supervisor's view of the machine's processes, in memory mapped once
// at its start (the heap is not to be used after fork).
struct Table {
  pid_t* pids = nullptr;
  pid_t* parents = nullptr;
  bool* below = nullptr;
  size_t size = 0;

  bool map() {
    const size_t bytes = kMaxTracked * (2 * sizeof(pid_t) + sizeof(bool));
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    pids = static_cast<pid_t*>(memory);
    parents = pids + kMaxTracked;
    below = reinterpret_cast<bool*>(parents + kMaxTracked);
    return true;
  }

  // Reads every live process (zombies left out) and marks those below
  // `root`; answers how many are.
  size_t scan(pid_t root) {
    size = 0;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return 0;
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
        if (!read_stat(proc_fd, entry->d_name, state, parent) || state == 'Z' || state == 'X') continue;
        const char* cursor = entry->d_name;
        pids[size] = static_cast<pid_t>(parse_number(cursor, cursor + std::strlen(cursor)));
        parents[size] = parent;
        below[size] = false;
        ++size;
      }
    }
    ::close(proc_fd);
    // Marks in passes until nothing changes: a parent may be listed after
    // its child.
    size_t count = 0;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < size; ++i) {
        if (below[i]) continue;
        bool mark = parents[i] == root;
        for (size_t j = 0; !mark && j < size; ++j) mark = below[j] && pids[j] == parents[i];
        if (mark) {
          below[i] = true;
          changed = true;
          ++count;
        }
      }
    }
    return count;
  }
};

// Sends SIGKILL to `pid` if it is still the process whose parent was seen
// as `parent` (a pid file descriptor pins the process, so a number reused
// meanwhile is never hit).
void kill_if_still(pid_t pid, pid_t parent) {
  const long pidfd = ::syscall(kNrPidfdOpen, pid, 0);
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(pid, SIGKILL);
    return;
  }
  char name[16];
  name[format_number(pid, name)] = '\0';
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char state = 0;
  pid_t now_parent = 0;
  const bool same = proc_fd >= 0 && read_stat(proc_fd, name, state, now_parent) && now_parent == parent;
  if (proc_fd >= 0) ::close(proc_fd);
  // A process handed to us since the scan (its parent died) is ours too.
  if (same || now_parent == ::getpid()) ::syscall(kNrPidfdSendSignal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
  ::close(static_cast<int>(pidfd));
}

// The number of tasks on the whole machine (/proc/loadavg's "running/total"),
// or -1 when unreadable. Cheap enough to read at every count interval.
long machine_tasks() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[128];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return -1;
  const char* end = buffer + n;
  const char* cursor = buffer;
  while (cursor < end && *cursor != '/') ++cursor;
  if (cursor == end) return -1;
  ++cursor;
  return parse_number(cursor, end);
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
      if (table.below[i]) kill_if_still(table.pids[i], table.parents[i]);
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


struct Plan {
  const confinement::Ruleset* ruleset;
  const Spawn* spawn;
  int lifeline;
  int error;
  uint64_t nproc;  // 0: not limited this way
};

// The confined child: its group, limits, streams, folder and confinement,
// then the program. Never returns.
[[noreturn]] void become_child(const Plan& plan, pid_t supervisor) {
  const Spawn& spawn = *plan.spawn;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);
  ::close(plan.lifeline);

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
      if (sources[target] < 0) report_and_exit(plan.error, kStageSetup, errno);
    }
  }
  // Sources are above the standard numbers (pipes and /dev/null opened while
  // 0-2 are taken), so no dup2 overwrites a later source.
  for (int target = 0; target < 3; ++target) {
    if (sources[target] == target) continue;
    if (::dup2(sources[target], target) < 0) report_and_exit(plan.error, kStageSetup, errno);
  }

  if (plan.nproc > 0) set_limit(RLIMIT_NPROC, plan.nproc);
  const confinement::Limits& limits = plan.ruleset->limits();
  set_limit(RLIMIT_AS, limits.address_space_bytes);
  set_limit(RLIMIT_FSIZE, limits.file_bytes);
  set_limit(RLIMIT_CORE, 0);
  if (limits.cpu_seconds > 0) set_limit(RLIMIT_CPU, limits.cpu_seconds);

  if (spawn.cwd != nullptr && ::chdir(spawn.cwd) != 0) report_and_exit(plan.error, kStageExec, errno);
  if (int code = plan.ruleset->confine_this_process(supervisor); code != 0) {
    report_and_exit(plan.error, kStageConfine, code);
  }
  ::execve(spawn.program, spawn.argv, spawn.envp);
  report_and_exit(plan.error, kStageExec, errno);
}

// The supervisor: starts the child and contains the run. Never returns.
[[noreturn]] void supervise(const Plan& plan) {
  // Keep only what the run needs; every other descriptor of the program
  // (other runs' pipes among them) would otherwise live as long as this.
  constexpr size_t kRuleDescriptors = 240;
  int keep[kRuleDescriptors + 8];
  size_t kept = plan.ruleset->descriptors(keep, kRuleDescriptors);
  keep[kept++] = plan.lifeline;
  keep[kept++] = plan.error;
  for (int i = 0; i < 3; ++i) {
    if (plan.spawn->stdio[i] >= 0) keep[kept++] = plan.spawn->stdio[i];
    keep[kept++] = i;
  }
  sort_small(keep, kept);
  close_all_but(keep, kept);

  // It holds a copy of the program's memory: nothing may read it.
  ::prctl(PR_SET_DUMPABLE, 0);
  ::prctl(PR_SET_NAME, "run-supervisor");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);

  Table table;
  if (!table.map()) report_and_exit(plan.error, kStageSetup, errno);
  const pid_t self = ::getpid();
  ChildEnd child;
  child.pid = ::fork();
  if (child.pid < 0) report_and_exit(plan.error, kStageSetup, errno);
  if (child.pid == 0) become_child(plan, self);
  ::close(plan.error);
  for (int i = 0; i < 3; ++i) {
    if (plan.spawn->stdio[i] > 2) ::close(plan.spawn->stdio[i]);
  }
  const long pidfd = ::syscall(kNrPidfdOpen, child.pid, 0);

  const int interval = static_cast<int>(kCountInterval.count());
  // Counting the run means reading every process's /proc entry; that is
  // done only once the machine as a whole has grown by half of what the
  // run may still add since the last count (the machine's count includes
  // threads, so it grows at least as fast as the run, less what ends
  // elsewhere meanwhile, which the half leaves room for).
  const long most = static_cast<long>(plan.ruleset->limits().processes);
  const long start_tasks = machine_tasks();
  long recount_above = start_tasks < 0 ? -1 : start_tasks + most / 2;
  for (;;) {
    pollfd watched[3] = {{plan.lifeline, POLLIN, 0}, {signals, POLLIN, 0}, {static_cast<int>(pidfd), POLLIN, 0}};
    const nfds_t count = pidfd >= 0 ? 3 : 2;
    const int ready = ::poll(watched, count, interval);
    reap(child);
    if (child.reaped) break;
    if (ready > 0 && (watched[0].revents != 0 || watched[1].revents != 0)) break;
    const long tasks = machine_tasks();
    if (tasks < 0 || recount_above < 0 || tasks > recount_above) {
      const auto found = static_cast<long>(table.scan(self));
      if (found > most) break;
      recount_above = tasks < 0 ? -1 : tasks + (most - found) / 2;
    }
  }
  kill_everything(table, child);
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

}  // namespace

Result<Started> start(const confinement::Ruleset& ruleset, const Spawn& spawn) {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return oserr::error(errno);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return oserr::error(code);
  }
  const uint64_t tasks = user_tasks();
  const uint64_t nproc = tasks == 0 ? 0 : tasks + ruleset.limits().processes * kThreadsPerProcess;
  Plan plan{&ruleset, &spawn, lifeline[0], errors[1], nproc};

  const pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    for (int fd : {lifeline[0], lifeline[1], errors[0], errors[1]}) ::close(fd);
    return oserr::error(code);
  }
  if (pid == 0) {
    ::close(lifeline[1]);
    ::close(errors[0]);
    ::setpgid(0, 0);
    supervise(plan);
  }
  // Both sides set the group, so it holds whichever runs first.
  ::setpgid(pid, pid);
  ::close(lifeline[0]);
  ::close(errors[1]);

  Report report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(errors[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(errors[0]);
  if (got < sizeof report) return Started{pid, lifeline[1]};

  // The child never ran: end the supervisor and leave no zombie.
  ::close(lifeline[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (report.stage == kStageConfine) {
    return fail("the confinement could not be laid on the child: " + oserr::text(report.code));
  }
  return oserr::error(report.code);
}

}  // namespace run_supervisor
