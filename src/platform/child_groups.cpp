#include "platform/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace child_groups {

namespace {

// Launches hold `launching` shared from their check to their record;
// stop_all takes it exclusively, so it sees every child a launch that passed
// its check started. `groups` has its own lock (record and reap are short).
struct Registry {
  std::shared_mutex launching;
  bool ending = false;  // under `launching`
  std::mutex mutex;
  std::set<pid_t> groups;
};

Registry& registry() {
  // Never destroyed: children may be reaped while static objects go away.
  static auto* instance = new Registry();
  return *instance;
}

// Whether any process, a zombie included, still belongs to `group` (a group
// we may not signal counts as existing).
bool group_exists(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

// Reads the state and process group of one /proc entry; false when it is
// gone or unreadable.
bool read_stat(const char* pid, char& state, pid_t& group) {
  std::string path = std::string("/proc/") + pid + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view stat(buffer, static_cast<size_t>(n));
  // The command name may hold spaces and parentheses: fields start after the
  // last ')'. Then: state, parent, group.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  std::string rest(stat.substr(close + 2));
  long parent = 0;
  long pgrp = 0;
  if (std::sscanf(rest.c_str(), "%c %ld %ld", &state, &parent, &pgrp) != 3) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

// The groups of `wanted` that have a process that is not a zombie.
std::set<pid_t> live_among(const std::set<pid_t>& wanted) {
  std::set<pid_t> live;
  if (wanted.empty()) return live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    // Without /proc, a group that exists at all counts as alive.
    for (pid_t group : wanted) {
      if (group_exists(group)) live.insert(group);
    }
    return live;
  }
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char state = 0;
    pid_t group = 0;
    if (!read_stat(entry->d_name, state, group)) continue;
    if (state == 'Z' || state == 'X' || !wanted.contains(group)) continue;
    live.insert(group);
  }
  ::closedir(proc);
  return live;
}

// Sends `signal` to every process of each group; a group gone meanwhile is
// no error.
void signal_groups(const std::set<pid_t>& groups, int signal) {
  for (pid_t group : groups) (void)::kill(-group, signal);
}

}  // namespace

Result<Launch> Launch::begin() {
  Registry& r = registry();
  r.launching.lock_shared();
  if (r.ending) {
    r.launching.unlock_shared();
    return fail(kEndingText);
  }
  Launch launch;
  launch.held_ = true;
  return launch;
}

Launch::Launch(Launch&& other) noexcept : held_(std::exchange(other.held_, false)) {}

Launch::~Launch() {
  if (held_) registry().launching.unlock_shared();
}

void Launch::record(pid_t group) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Groups whose leader was reaped leave once their last member is gone.
  std::erase_if(r.groups, [](pid_t old) { return !group_exists(old); });
  r.groups.insert(group);
}

void reaped(pid_t group) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!group_exists(group)) r.groups.erase(group);
}

void forget(pid_t group) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.groups.erase(group);
}

std::vector<pid_t> recorded() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.groups.begin(), r.groups.end()};
}

bool has_live_member(pid_t group) { return group_exists(group) && live_among({group}).contains(group); }

StopReport stop_all(std::chrono::milliseconds grace) {
  Registry& r = registry();
  {
    std::unique_lock ending(r.launching);  // waits for launches in progress
    r.ending = true;
  }
  std::set<pid_t> groups;
  {
    std::lock_guard lock(r.mutex);
    groups = r.groups;
  }
  std::set<pid_t> live = live_among(groups);
  StopReport report;
  report.groups = live.size();
  if (live.empty()) return report;
  signal_groups(live, SIGTERM);
  // A stopped process acts on SIGTERM only once continued.
  signal_groups(live, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!live.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPoll);
    live = live_among(live);
  }
  report.killed = live.size();
  signal_groups(live, SIGKILL);
  return report;
}

}  // namespace child_groups
