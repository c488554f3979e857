// Finding where this program may make its runs' groups, making them, and
// the allocation-free steps the run and its supervisor take after fork.
#include "sandbox/run_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "sandbox/fork_safe.h"

namespace run_cgroup {

namespace {

constexpr int kNrPidfdOpen = 434;
constexpr int kNrPidfdSendSignal = 424;
constexpr int kNrCloseRange = 436;
// Rounds of killing before giving up on a group that keeps refilling (it
// cannot for long: every round kills all, and the cap bounds a round).
constexpr int kMaxKillRounds = 2000;
// The leaf this program's own processes move into on cgroup v2, so that
// their group may enable controllers for the runs' leaves beside it.
constexpr const char* kProgramLeaf = "veltrin-program";
// The leaf of the keeper in a scope the service manager made for runs.
constexpr const char* kKeeperLeaf = "veltrin-keeper";
constexpr const char* kRunPrefix = "veltrin-run-";
// A leaf made only to learn whether the kernel lets the program move a
// process into a place; removed at once.
constexpr const char* kProbePrefix = "veltrin-probe-";
// How long the service manager has to answer a call.
constexpr int kManagerCallMs = 5000;

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_lost_before_join{false};

// Folders of runs whose supervisor has not been reaped yet.
std::mutex g_pending_mutex;
std::map<pid_t, std::vector<std::string>> g_pending;  // guarded by g_pending_mutex

// A stand-in hierarchy of the tests, and the first failure to make a run's
// group, for the log.
std::mutex g_state_mutex;
std::optional<StandIn> g_stand_in;  // guarded by g_state_mutex
std::string g_first_failure;        // guarded by g_state_mutex
std::atomic<bool> g_stand_in_active{false};
std::atomic<bool> g_moves_refused{false};  // a stand-in kernel refusing moves into runs' leaves

// Where the groups go, found once per process.
struct Place {
  Version version = Version::None;
  // v1: the program's own group in the memory and in the pids hierarchy
  // (folder, and its path inside the hierarchy); v2: `memory` only.
  std::string memory_folder, memory_relative;
  std::string pids_folder, pids_relative;
  std::string why_not;
  std::string layer;  // for the log: what counts runs, and where
};

std::optional<Place> g_stand_in_found;  // guarded by g_state_mutex

void pause_briefly();
std::string refused_move(const std::string& folder, const std::string& shown);

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opens a control file; in a stand-in tree, files the kernel would have
// made with their group are made here.
int open_control(const std::string& path, int flags) {
  if (g_stand_in_active.load() && (flags & O_ACCMODE) != O_RDONLY) {
    // A stand-in kernel that refuses to move the program's processes into
    // a run's (or a probe's) leaf: the write fails, as the real one's does.
    const auto leaf = path.rfind('/', path.size() - sizeof "/cgroup.procs");
    if (g_moves_refused.load() && path.ends_with("/cgroup.procs") && leaf != std::string::npos &&
        (path.compare(leaf + 1, std::strlen(kRunPrefix), kRunPrefix) == 0 ||
         path.compare(leaf + 1, std::strlen(kProbePrefix), kProbePrefix) == 0)) {
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    flags |= O_CREAT;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
}

// Writes `text` to the control file `path`; 0 or the errno.
int write_control(const std::string& path, const std::string& text) {
  const int fd = open_control(path, O_WRONLY);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int code = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

bool has_word(const std::string& text, const std::string& word, char separator) {
  std::stringstream words(text);
  for (std::string item; std::getline(words, item, separator);) {
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.pop_back();
    if (item == word) return true;
  }
  return false;
}

struct Mount {
  std::string root, point, type, options;
};

std::vector<Mount> cgroup_mounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    if (type == "cgroup" || type == "cgroup2") mounts.push_back({root, point, type, super});
  }
  return mounts;
}

// The folder of hierarchy path `path` under `mount` (mounted at its own
// path `mount.root`); empty when the mount does not show it.
std::string folder_of(const Mount& mount, const std::string& path) {
  std::string inside = path;
  if (mount.root != "/") {
    if (inside.rfind(mount.root, 0) != 0) return {};
    inside = inside.substr(mount.root.size());
  }
  if (inside == "/") inside.clear();
  return mount.point + inside;
}

Place find_v1(const std::vector<Mount>& mounts, const std::string& own) {
  Place place;
  std::istringstream lines(own);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    for (const char* controller : {"memory", "pids"}) {
      if (!has_word(controllers, controller, ',')) continue;
      for (const auto& mount : mounts) {
        if (mount.type != "cgroup" || !has_word(mount.options, controller, ',')) continue;
        const std::string folder = folder_of(mount, path);
        if (folder.empty()) continue;
        const std::string relative = path == "/" ? std::string() : path;
        if (std::strcmp(controller, "memory") == 0) {
          place.memory_folder = folder;
          place.memory_relative = relative;
        } else {
          place.pids_folder = folder;
          place.pids_relative = relative;
        }
        break;
      }
    }
  }
  if (place.memory_folder.empty() || place.pids_folder.empty()) {
    place.why_not = "no cgroup v1 memory and pids hierarchies";
    return place;
  }
  if (::access(place.memory_folder.c_str(), W_OK) != 0 || ::access(place.pids_folder.c_str(), W_OK) != 0) {
    place.why_not = "the program's cgroup v1 groups are not writable";
    return place;
  }
  for (const auto& folder : {place.memory_folder, place.pids_folder}) {
    if (std::string refused = refused_move(folder, folder); !refused.empty()) {
      place.why_not = refused;
      return place;
    }
  }
  place.version = Version::V1;
  place.layer = "a cgroup v1 group per run, in " + place.memory_folder + " and " + place.pids_folder;
  return place;
}

// ---- cgroup v2 -------------------------------------------------------------

// The program's group path on cgroup v2 ("0::<path>"); empty when none.
std::string unified_path(const std::string& own) {
  std::istringstream lines(own);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// Whether the user may make groups in `folder` and move processes there.
bool writable_group(const std::string& folder) {
  return ::access(folder.c_str(), W_OK) == 0 && ::access((folder + "/cgroup.procs").c_str(), W_OK) == 0 &&
         ::access((folder + "/cgroup.subtree_control").c_str(), W_OK) == 0;
}

// Whether the service manager delegated `folder` (and what lies below it)
// to this user: it marks such a group with an extended attribute, and the
// group's files are the user's to write. A group that is merely writable
// (every group under the user's own manager is) may still be the manager's.
bool delegated(const std::string& folder) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = {};
    const ssize_t n = ::getxattr(folder.c_str(), name, value, sizeof value - 1);
    if (n > 0 && value[0] == '1') return writable_group(folder);
  }
  return false;
}

// Whether `pid` is this program or one of the processes it started.
bool is_ours(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == self) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) return false;
    pid = parent;
  }
  return false;
}

std::vector<pid_t> processes_in(const std::string& folder) {
  std::vector<pid_t> found;
  std::istringstream procs(read_text(folder + "/cgroup.procs"));
  for (std::string pid; std::getline(procs, pid);) {
    if (!pid.empty()) found.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
  }
  return found;
}

bool has_controllers(const std::string& file) {
  const std::string text = read_text(file);
  return has_word(text, "memory", ' ') && has_word(text, "pids", ' ');
}

// Makes `group` (delegated to us) hold runs' leaves: the processes in it
// (`movers`, ours only) go into the leaf `leaf`, and the memory and pids
// controllers are enabled below the group. Empty, or why it failed.
std::string prepare_delegated(const std::string& group, const std::vector<pid_t>& movers, const char* leaf) {
  if (has_controllers(group + "/cgroup.subtree_control")) return {};
  const std::string folder = group + "/" + leaf;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make a cgroup v2 leaf: " + oserr::text(errno);
  for (pid_t pid : movers) {
    if (int code = write_control(folder + "/cgroup.procs", std::to_string(pid)); code != 0) {
      return "cannot move the program's process " + std::to_string(pid) + " into its leaf: " + oserr::text(code);
    }
  }
  // Whether they hold shows when each run's bounds are read back.
  if (int code = write_control(group + "/cgroup.subtree_control", "+memory +pids"); code != 0) {
    return "cannot enable the memory and pids controllers: " + oserr::text(code);
  }
  return {};
}

// A process of the program's that only waits until the pipe it reads
// closes. `release` gets the write end; without it the end stays open as
// long as the program lives (close-on-exec: no program it starts holds it).
// Forked from a threaded program: system calls only.
pid_t start_waiter(int* release) {
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(alive[0], 3);
    ::syscall(kNrCloseRange, 4U, ~0U, 0U);
    fork_safe::set_name("run-groups");
    char byte = 0;
    while (::read(3, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(alive[0]);
  if (pid < 0) {
    ::close(alive[1]);
    return -1;
  }
  if (release != nullptr) *release = alive[1];
  return pid;
}

// The keeper: it holds a scope the service manager made for runs (a scope
// must hold a process, and the program itself stays where it was started)
// until the program ends.
pid_t start_keeper() { return start_waiter(nullptr); }

// Whether the kernel lets the program move one of its processes into a
// new leaf of `folder`, as a run's child will move itself: empty, or why
// not. Being able to write the group's files says nothing here: the
// kernel also asks for write access to the process list of the nearest
// group holding both the process and the target, and from a login's
// session scope that group is the user's slice, root's. So a process of
// the program's, in the program's own group, is moved there for real.
std::string refused_move(const std::string& folder, const std::string& shown) {
  const std::string leaf = folder + "/" + kProbePrefix + std::to_string(::getpid());
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot make a probe group in " + shown + ": " + oserr::text(errno);
  }
  std::string why_not;
  const int procs = open_control(leaf + "/cgroup.procs", O_WRONLY);
  int release = -1;
  const pid_t probe = procs < 0 ? -1 : start_waiter(&release);
  if (procs < 0) {
    why_not = "cannot open a probe group's process list in " + shown + ": " + oserr::text(errno);
  } else if (probe < 0) {
    why_not = "cannot start a probe process: " + oserr::text(errno);
  } else {
    const std::string number = std::to_string(probe);
    if (::write(procs, number.data(), number.size()) != static_cast<ssize_t>(number.size())) {
      why_not = "the kernel refuses to move the program's processes into " + shown + " (" + oserr::text(errno) +
                "): the nearest group holding both is not the user's to write";
    }
  }
  if (procs >= 0) ::close(procs);
  if (probe > 0) {
    ::close(release);
    while (::waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (g_stand_in_active.load()) ::unlink((leaf + "/cgroup.procs").c_str());
  for (int round = 0; round < 2000; ++round) {
    if (::rmdir(leaf.c_str()) == 0 || errno != EBUSY) break;
    pause_briefly();
  }
  return why_not;
}

// The user's service manager, through its private socket (as its
// command-line tool prefers) or the session bus; nullptr when neither is
// there. No bus is started for the asking.
GDBusConnection* manager_connection(bool& on_bus, std::string& why_not) {
  GError* error = nullptr;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string socket = std::string(runtime) + "/systemd/private";
    if (::access(socket.c_str(), F_OK) == 0) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      const std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
          address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
      if (connection != nullptr) {
        on_bus = false;
        return connection;
      }
      why_not = std::string("the user's service manager did not answer on its socket: ") + error->message;
      g_clear_error(&error);
    }
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') {
    if (why_not.empty()) why_not = "no user service manager to ask (no private socket, no session bus)";
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    why_not = std::string("cannot reach the session bus: ") + error->message;
    g_clear_error(&error);
    return nullptr;
  }
  on_bus = true;
  return connection;
}

// The real ScopeMaker: StartTransientUnit, as `systemd-run --user --scope`
// asks for one, then waits until the keeper is in it.
Result<std::string> manager_scope(const std::string& name, pid_t keeper) {
  bool on_bus = false;
  std::string why_not;
  GDBusConnection* connection = manager_connection(on_bus, why_not);
  if (connection == nullptr) return fail(why_not);
  const std::string before = read_text("/proc/" + std::to_string(keeper) + "/cgroup");
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string("Veltrin's confined runs"));
  const guint32 pid = static_cast<guint32>(keeper);
  g_variant_builder_add(&properties, "(sv)", "PIDs",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &pid, 1, sizeof pid));
  g_variant_builder_add(&properties, "(sv)", "Delegate", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  GVariantBuilder auxiliary;
  g_variant_builder_init(&auxiliary, G_VARIANT_TYPE("a(sa(sv))"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, on_bus ? "org.freedesktop.systemd1" : nullptr, "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", name.c_str(), "fail", &properties, &auxiliary), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kManagerCallMs, nullptr, &error);
  g_object_unref(connection);
  if (reply == nullptr) {
    std::string text = std::string("the user's service manager made no scope: ") + error->message;
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  // The scope is there once its job ran: the keeper is then in it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScopeWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string now = read_text("/proc/" + std::to_string(keeper) + "/cgroup");
    const std::string path = unified_path(now);
    if (now != before && path.ends_with("/" + name)) return path;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail("the user's service manager did not move the keeper into its scope in time");
}

// The scope the manager made (at `path`, folder `folder`) ready for runs.
// It was asked for with delegation; managers older than the attribute that
// says so (before systemd 251) show it only by handing the user its files.
Place place_in_scope(const std::string& folder, const std::string& path, pid_t keeper) {
  Place place;
  if (!writable_group(folder)) {
    place.why_not = "the scope the user's service manager made (" + path + ") is not the program's to write";
    return place;
  }
  if (!has_controllers(folder + "/cgroup.controllers")) {
    place.why_not = "the scope the user's service manager made (" + path + ") has no memory and pids controllers";
    return place;
  }
  if (std::string failed = prepare_delegated(folder, {keeper}, kKeeperLeaf); !failed.empty()) {
    place.why_not = failed + " (in " + path + ")";
    return place;
  }
  // The manager moved the keeper there itself; whether the program may
  // move its runs there too is the kernel's to say.
  if (std::string refused = refused_move(folder, "the scope " + path); !refused.empty()) {
    place.why_not = refused;
    return place;
  }
  place.version = Version::V2;
  place.memory_folder = folder;
  place.memory_relative = path;
  place.layer = "a cgroup v2 group per run, in the scope " + path + " the user's service manager delegated";
  return place;
}

// Where runs' groups go on cgroup v2 mounted at `root`, the program's own
// group being `own`; `scopes` asks the user's service manager (none: empty).
Place find_v2(const std::string& root, const std::string& own, const ScopeMaker& scopes) {
  Place place;
  if (own.empty() || root.empty()) {
    place.why_not = "no cgroup v2 hierarchy";
    return place;
  }
  std::string relative = own == "/" ? std::string() : own;
  std::string group = root + relative;
  // Already in our own leaf (moved there by an earlier start of ours).
  const std::string leaf_suffix = std::string("/") + kProgramLeaf;
  if (relative.ends_with(leaf_suffix)) {
    group.resize(group.size() - leaf_suffix.size());
    relative.resize(relative.size() - leaf_suffix.size());
  }
  if (!has_controllers(group + "/cgroup.controllers")) {
    place.why_not = "the program's cgroup v2 group " + (relative.empty() ? "/" : relative) +
                    " is given no memory and pids controllers";
    return place;
  }
  std::string why_not;
  if (delegated(group)) {
    // Only a group that holds nothing but the program's own processes: a
    // terminal's shell and its other jobs are never moved.
    std::vector<pid_t> inside = processes_in(group);
    bool only_ours = true;
    for (pid_t pid : inside) only_ours = only_ours && is_ours(pid);
    if (only_ours) {
      why_not = prepare_delegated(group, inside, kProgramLeaf);
      if (why_not.empty()) why_not = refused_move(group, "the program's delegated group " + relative);
      if (why_not.empty()) {
        place.version = Version::V2;
        place.memory_folder = group;
        place.memory_relative = relative;
        place.layer = "a cgroup v2 group per run, in the program's delegated group " + relative;
        return place;
      }
    } else {
      why_not = "the program's delegated group " + relative + " holds processes that are not the program's";
    }
  } else {
    why_not = "the program's cgroup v2 group " + (relative.empty() ? "/" : relative) +
              " is the service manager's, not delegated to the program";
  }
  if (!scopes) {
    place.why_not = why_not + "; no user service manager to ask for a scope";
    return place;
  }
  const pid_t keeper = start_keeper();
  if (keeper < 0) {
    place.why_not = why_not + "; cannot start a keeper for a scope: " + oserr::text(errno);
    return place;
  }
  // A keeper whose scope is of no use ends, and the manager collects it.
  auto end_keeper = [keeper] {
    ::kill(keeper, SIGKILL);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  auto scope = scopes("veltrin-runs-" + std::to_string(::getpid()) + ".scope", keeper);
  if (!scope.ok()) {
    end_keeper();
    place.why_not = why_not + "; " + scope.error();
    return place;
  }
  Place made = place_in_scope(root + *scope, *scope, keeper);
  if (made.version == Version::None) {
    end_keeper();
    made.why_not = why_not + "; " + made.why_not;
  }
  return made;
}

Place find_place() {
  const std::string own = read_text("/proc/self/cgroup");
  const auto mounts = cgroup_mounts();
  Place v1 = find_v1(mounts, own);
  if (v1.version == Version::V1) return v1;
  std::string root;
  for (const auto& mount : mounts) {
    if (mount.type == "cgroup2") root = folder_of(mount, "/");
  }
  Place v2 = find_v2(root, unified_path(own), manager_scope);
  if (v2.version == Version::V2) return v2;
  v2.why_not = v1.why_not + "; " + v2.why_not;
  return v2;
}

// Found again only when the program has moved to another group since.
Place place() {
  static std::mutex mutex;
  static std::string seen;
  static Place found;
  {
    std::lock_guard state(g_state_mutex);
    if (g_stand_in) {
      if (!g_stand_in_found) g_stand_in_found = find_v2(g_stand_in->root, g_stand_in->own, g_stand_in->scopes);
      return *g_stand_in_found;
    }
  }
  const std::string own = read_text("/proc/self/cgroup");
  std::lock_guard lock(mutex);
  if (own != seen) {
    found = find_place();
    seen = read_text("/proc/self/cgroup");  // moving into our leaf changed it
  }
  return found;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the groups runs of ended program instances left behind (their
// supervisor was killed before it could).
void sweep(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const size_t prefix = std::strlen(kRunPrefix);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const bool probe = name.rfind(kProbePrefix, 0) == 0;
    if (name.rfind(kRunPrefix, 0) != 0 && !probe) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + (probe ? std::strlen(kProbePrefix) : prefix)));
    if (owner > 0 && !process_alive(owner)) ::rmdir((folder + "/" + name).c_str());
  }
  ::closedir(dir);
}

void sweep_once(const Place& found) {
  static std::once_flag once;
  std::call_once(once, [&found] {
    sweep(found.memory_folder);
    if (!found.pids_folder.empty()) sweep(found.pids_folder);
  });
}

bool copy_path(char* out, size_t capacity, const std::string& text) {
  if (text.size() + 1 > capacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Reads the whole of a small control file through `fd`; empty when unread.
std::string read_back(int fd) {
  char text[64];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

void note_failure(const std::string& reason) {
  std::lock_guard lock(g_state_mutex);
  if (g_first_failure.empty()) g_first_failure = reason;
}

// ---- after fork --------------------------------------------------------

// The number after `key` at the start of a line of `fd`'s text; 0 when absent.
long counter(int fd, const char* key) {
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  const size_t length = std::strlen(key);
  for (const char* line = buffer; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, key, length) == 0) {
      long value = 0;
      for (const char* p = line + length; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
      return value;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return 0;
}

void pause_briefly() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Version available() {
  if (g_disabled.load()) return Version::None;
  return place().version;
}

void set_disabled_for_testing(bool disabled) { g_disabled.store(disabled); }

void set_moves_refused_for_testing(bool refused) { g_moves_refused.store(refused); }
void set_lost_before_join_for_testing(bool lost) { g_lost_before_join.store(lost); }

void set_stand_in_for_testing(std::optional<StandIn> stand_in) {
  std::lock_guard lock(g_state_mutex);
  g_stand_in_active.store(stand_in.has_value());
  g_stand_in = std::move(stand_in);
  g_stand_in_found.reset();
  g_first_failure.clear();
}

std::string counting_layer() {
  const Place found = place();
  std::string line = found.version == Version::None
                         ? "runs' memory and tasks are counted by their supervisor, without a control group (" +
                               found.why_not + ")"
                         : "runs' memory and tasks are counted by " + found.layer;
  return line;
}

std::string first_failure() {
  std::lock_guard lock(g_state_mutex);
  return g_first_failure;
}

uint64_t memory_bound(uint64_t asked) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return asked;
  const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2;
  return asked < half ? asked : half;
}

Group Group::make(uint64_t memory_bytes, uint64_t tasks, std::string* why_not) {
  auto refuse = [why_not](const std::string& reason) {
    if (why_not != nullptr) *why_not = reason;
    return Group();
  };
  if (g_disabled.load()) return refuse("turned off for this test");
  const Place found = place();
  if (found.version == Version::None) return refuse(found.why_not);
  auto refuse_run = [&refuse](const std::string& reason) {
    note_failure(reason);
    return refuse(reason);
  };
  sweep_once(found);

  static std::atomic<unsigned> made{0};
  const std::string name = kRunPrefix + std::to_string(::getpid()) + "-" + std::to_string(++made);
  const std::string memory = std::to_string(memory_bound(memory_bytes));
  Group group;
  group.version_ = found.version;
  // On any failure the partly made group is dropped: its destructor closes
  // what it opened and removes the folders made.
  auto side_failed = [&](const std::string& what, int code) {
    group.remove();
    return refuse_run(what + ": " + oserr::text(code));
  };
  // A bound counts once it reads back as written (memory rounded down to a
  // page); what it read is what the supervisor expects to keep reading.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  auto keep_bound = [&](Side& side, const std::string& file, uint64_t asked, bool rounded) -> std::string {
    side.bound = open_control(file, O_RDONLY);
    const std::string text = read_back(side.bound);
    const uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    const bool kept = !text.empty() && text.size() < sizeof side.expected && text[0] >= '0' && text[0] <= '9' &&
                      (rounded ? value <= asked && value + page > asked : value == asked);
    if (!kept) {
      group.remove();
      std::string shown = text;
      while (!shown.empty() && shown.back() == '\n') shown.pop_back();
      return file + " reads \"" + shown + "\" after " + std::to_string(asked) + " was written";
    }
    std::memcpy(side.expected, text.data(), text.size());
    side.expected[text.size()] = '\0';
    return {};
  };
  auto open_side = [&](Side& side, const std::string& base, const std::string& relative,
                       const char* controller) -> int {
    const std::string folder = base + "/" + name;
    if (!copy_path(side.folder, kPathMax, folder) || !copy_path(side.relative, kPathMax, relative + "/" + name) ||
        !copy_path(side.controller, sizeof side.controller, controller)) {
      return ENAMETOOLONG;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
      side.folder[0] = '\0';
      return errno;
    }
    side.join = open_control(folder + "/cgroup.procs", O_WRONLY);
    if (side.join < 0) return errno;
    return 0;
  };

  if (found.version == Version::V1) {
    if (int code = open_side(group.memory_, found.memory_folder, found.memory_relative, "memory"); code != 0) {
      return side_failed("cannot make the run's memory group", code);
    }
    const std::string memory_folder = group.memory_.folder;
    if (int code = write_control(memory_folder + "/memory.limit_in_bytes", memory); code != 0) {
      return side_failed("cannot bound the run's memory", code);
    }
    if (auto lost = keep_bound(group.memory_, memory_folder + "/memory.limit_in_bytes", memory_bound(memory_bytes),
                               true);
        !lost.empty()) {
      return refuse_run("the run's group did not keep its bounds: " + lost);
    }
    // Swap counted with memory where the kernel counts it: a run cannot
    // push the program's memory out to swap either.
    write_control(memory_folder + "/memory.memsw.limit_in_bytes", memory);
    group.memory_.events = ::open((memory_folder + "/memory.oom_control").c_str(), O_RDONLY | O_CLOEXEC);
    group.has_pids_side_ = true;
    if (int code = open_side(group.pids_, found.pids_folder, found.pids_relative, "pids"); code != 0) {
      return side_failed("cannot make the run's pids group", code);
    }
    const std::string pids_folder = group.pids_.folder;
    if (int code = write_control(pids_folder + "/pids.max", std::to_string(tasks)); code != 0) {
      return side_failed("cannot bound the run's tasks", code);
    }
    if (auto lost = keep_bound(group.pids_, pids_folder + "/pids.max", tasks, false); !lost.empty()) {
      return refuse_run("the run's group did not keep its bounds: " + lost);
    }
    group.pids_.events = ::open((pids_folder + "/pids.events").c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    if (int code = open_side(group.memory_, found.memory_folder, found.memory_relative, ""); code != 0) {
      return side_failed("cannot make the run's group", code);
    }
    const std::string folder = group.memory_.folder;
    if (int code = write_control(folder + "/memory.max", memory); code != 0) {
      return side_failed("cannot bound the run's memory", code);
    }
    write_control(folder + "/memory.swap.max", "0");
    // The out-of-memory killer ends the whole run, never a part of it.
    write_control(folder + "/memory.oom.group", "1");
    if (int code = write_control(folder + "/pids.max", std::to_string(tasks)); code != 0) {
      return side_failed("cannot bound the run's tasks", code);
    }
    std::string lost = keep_bound(group.memory_, folder + "/memory.max", memory_bound(memory_bytes), true);
    if (lost.empty()) lost = keep_bound(group.pids_, folder + "/pids.max", tasks, false);
    if (!lost.empty()) return refuse_run("the run's group did not keep its bounds: " + lost);
    group.memory_.events = ::open((folder + "/memory.events").c_str(), O_RDONLY | O_CLOEXEC);
    group.memory_.kill = open_control(folder + "/cgroup.kill", O_WRONLY);
    group.pids_.events = ::open((folder + "/pids.events").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Removed here, by its path, rather than at the join: the run's child
  // joins from within the run's own root, where the path leads nowhere.
  if (g_lost_before_join.load()) {
    for (const Side* side : {&group.memory_, &group.pids_}) {
      if (side->folder[0] != '\0') ::rmdir(side->folder);
    }
  }
  return group;
}

Group::Group(Group&& other) noexcept { *this = std::move(other); }

Group& Group::operator=(Group&& other) noexcept {
  if (this == &other) return *this;
  close_all();
  version_ = other.version_;
  memory_ = other.memory_;
  pids_ = other.pids_;
  has_pids_side_ = other.has_pids_side_;
  other.version_ = Version::None;
  other.memory_ = Side{};
  other.pids_ = Side{};
  other.has_pids_side_ = false;
  return *this;
}

Group::~Group() { close_all(); }

void Group::close_all() noexcept {
  for (Side* side : {&memory_, &pids_}) {
    close_fd(side->join);
    close_fd(side->events);
    close_fd(side->kill);
    close_fd(side->bound);
  }
}

int Group::join() noexcept {
  int failed = 0;
  for (Side* side : {&memory_, &pids_}) {
    if (side->join < 0) continue;
    if (failed == 0 && ::write(side->join, "0\n", 2) != 2) failed = errno;
    close_fd(side->join);
  }
  return failed;
}

bool Group::tasks_refused() const noexcept { return counter(pids_.events, "max ") > 0; }

bool Group::memory_exhausted() const noexcept { return counter(memory_.events, "oom_kill ") > 0; }

bool Group::bounds_hold() const noexcept {
  for (const Side* side : {&memory_, &pids_}) {
    if (side->bound < 0) continue;
    char text[sizeof side->expected];
    const ssize_t n = ::pread(side->bound, text, sizeof text - 1, 0);
    const size_t expected = std::strlen(side->expected);
    if (n != static_cast<ssize_t>(expected) || std::memcmp(text, side->expected, expected) != 0) return false;
  }
  return true;
}

// Whether the cgroup file at `path` (a /proc/<pid>/cgroup) names `side`'s
// group.
static bool names_group(const char* path, const char* controller_name, const char* relative_path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The line naming the group: ":<controller>:<relative>\n" on v1 (the
  // controller may share its hierarchy with others), "0::<relative>\n" on v2.
  const size_t relative = std::strlen(relative_path);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    const char* second = nullptr;
    const char* first = static_cast<const char*>(std::memchr(line, ':', length));
    if (first != nullptr) second = static_cast<const char*>(std::memchr(first + 1, ':', length - (first + 1 - line)));
    if (second != nullptr) {
      const size_t path_length = length - static_cast<size_t>(second + 1 - line);
      bool named = controller_name[0] == '\0' ? first + 1 == second : false;
      if (!named) {
        // Controllers listed between the colons, separated by commas.
        const size_t controller = std::strlen(controller_name);
        for (const char* word = first + 1; word < second;) {
          const char* comma = static_cast<const char*>(std::memchr(word, ',', static_cast<size_t>(second - word)));
          const char* word_end = comma != nullptr ? comma : second;
          if (controller > 0 && static_cast<size_t>(word_end - word) == controller &&
              std::memcmp(word, controller_name, controller) == 0) {
            named = true;
          }
          word = word_end + 1;
        }
      }
      if (named) return path_length == relative && std::memcmp(second + 1, relative_path, relative) == 0;
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

bool Group::member(pid_t pid, const Side& side) const noexcept {
  char path[96] = "/proc/";
  size_t at = 6;
  at += fork_safe::format_decimal(static_cast<unsigned long>(pid), path + at);
  std::memcpy(path + at, "/cgroup", 8);
  if (names_group(path, side.controller, side.relative)) return true;
  // A process whose first thread exited shows that thread's group, the
  // top one, while its other threads run on in the run's: ask them.
  std::memcpy(path + at, "/task", 6);
  const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  bool found = false;
  alignas(8) char entries[4096];
  for (long n; !found && (n = ::syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0;) {
    for (long offset = 0; !found && offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const size_t name = std::strlen(entry->d_name);
      if (at + 6 + name + 8 > sizeof path) continue;
      path[at + 5] = '/';
      std::memcpy(path + at + 6, entry->d_name, name);
      std::memcpy(path + at + 6 + name, "/cgroup", 8);
      found = names_group(path, side.controller, side.relative);
    }
  }
  ::close(tasks);
  return found;
}

void Group::end_side(Side& side) noexcept {
  if (side.folder[0] == '\0') return;
  // The list is opened anew each time: cgroup v1 keeps the list an open
  // descriptor read first for a while, so reading it again shows the dead.
  char path[kPathMax + 16];
  const size_t folder = std::strlen(side.folder);
  std::memcpy(path, side.folder, folder);
  std::memcpy(path + folder, "/cgroup.procs", 14);
  if (side.kill >= 0 && ::write(side.kill, "1", 1) == 1) {
    for (int round = 0; round < kMaxKillRounds; ++round) {
      const int procs = ::open(path, O_RDONLY | O_CLOEXEC);
      if (procs < 0) return;
      char probe[16];
      const ssize_t n = ::read(procs, probe, sizeof probe);
      ::close(procs);
      if (n <= 0) return;
      pause_briefly();
    }
  }
  // Every process listed is pinned by a pid descriptor and hit only if it is
  // still in the group: a number freed and reused meanwhile is left alone.
  for (int round = 0; round < kMaxKillRounds; ++round) {
    char buffer[8192];
    bool any = false;
    const int procs = ::open(path, O_RDONLY | O_CLOEXEC);
    if (procs < 0) return;
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(procs, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      // Only whole lines; the rest is read again from where they end.
      ssize_t used = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') continue;
        long pid = 0;
        for (ssize_t j = used; j < i; ++j) pid = pid * 10 + (buffer[j] - '0');
        used = i + 1;
        if (pid <= 0) continue;
        any = true;
        const long pidfd = ::syscall(kNrPidfdOpen, static_cast<pid_t>(pid), 0);
        if (pidfd < 0) {
          if (errno == ENOSYS && member(static_cast<pid_t>(pid), side)) ::kill(static_cast<pid_t>(pid), SIGKILL);
          continue;
        }
        if (member(static_cast<pid_t>(pid), side)) {
          ::syscall(kNrPidfdSendSignal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
        }
        ::close(static_cast<int>(pidfd));
      }
      if (used == 0) break;
      offset += used;
    }
    ::close(procs);
    if (!any) return;
    pause_briefly();
  }
}

// A task cap of zero: the kernel refuses the group every new task.
static void refuse_new_tasks(const char* folder_path) noexcept {
  char path[4096 + 16];
  const size_t folder = std::strlen(folder_path);
  if (folder >= 4096) return;
  std::memcpy(path, folder_path, folder);
  std::memcpy(path + folder, "/pids.max", 10);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "0", 1);
  ::close(fd);
}

void Group::end() noexcept {
  // Without cgroup.kill (v1) the run's processes are ended one by one, and
  // each death frees room under the cap: closed to new tasks first, the
  // ones not ended yet cannot take it meanwhile.
  if (has_pids_side_ && pids_.folder[0] != '\0') refuse_new_tasks(pids_.folder);
  end_side(memory_);
  if (has_pids_side_) end_side(pids_);
}

void Group::remove() noexcept {
  for (Side* side : {&memory_, &pids_}) {
    if (side->folder[0] == '\0') continue;
    // A group is removable once its last task has exited; the reaping of
    // the run's last processes may still be under way.
    for (int round = 0; round < 2000; ++round) {
      if (::rmdir(side->folder) == 0 || errno == ENOENT) break;
      if (errno != EBUSY) break;
      pause_briefly();
    }
    side->folder[0] = '\0';
  }
}

void Group::remove_after(pid_t supervisor) {
  std::vector<std::string> folders;
  for (Side* side : {&memory_, &pids_}) {
    if (side->folder[0] != '\0') folders.emplace_back(side->folder);
    side->folder[0] = '\0';
  }
  close_all();
  version_ = Version::None;
  if (folders.empty()) return;
  std::lock_guard lock(g_pending_mutex);
  g_pending[supervisor] = std::move(folders);
}

void reaped(pid_t pid) {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(g_pending_mutex);
    auto found = g_pending.find(pid);
    if (found == g_pending.end()) return;
    folders = std::move(found->second);
    g_pending.erase(found);
  }
  for (const auto& folder : folders) {
    // Its last tasks have exited by now; their release may take a moment.
    for (int round = 0; round < 200; ++round) {
      if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) break;
      pause_briefly();
    }
  }
}

size_t Group::descriptors(int* out, size_t capacity) const noexcept {
  size_t count = 0;
  for (const Side* side : {&memory_, &pids_}) {
    for (int fd : {side->join, side->events, side->kill, side->bound}) {
      if (fd >= 0 && count < capacity) out[count++] = fd;
    }
  }
  return count;
}

}  // namespace run_cgroup
