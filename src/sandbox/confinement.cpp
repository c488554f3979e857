// A run's ruleset put together from its layers, and laid on the child
// between fork and exec.
#include "sandbox/confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "sandbox/etc_reach.h"
#include "sandbox/filter_builder.h"
#include "sandbox/filter_groups.h"
#include "sandbox/fork_safe.h"
#include "sandbox/landlock_rules.h"
#include "sandbox/metadata_guard.h"
#include "sandbox/read_only_within.h"
#include "sandbox/run_namespaces.h"

namespace confinement {

namespace {

namespace fs = std::filesystem;

// -1: what the machine gives; 0: forced off; 1: as the machine gives.
std::atomic<int> namespaces_override{-1};

// Empties every capability set and locks the rules that would give root
// them back at exec. The bounding set and the securebits need CAP_SETPCAP:
// a process without it (an ordinary user outside a namespace of its own)
// holds nothing in its other sets and, with no new privileges, can never
// gain anything from them.
int drop_capabilities() noexcept {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  for (unsigned long capability = 0; capability < 64; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the kernel's last capability
    if (errno != EPERM) return errno;
  }
  constexpr unsigned long kLocked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                    SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                    SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, kLocked, 0, 0, 0) != 0 && errno != EPERM) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

// The system folders as this machine lays them out: each resolved, whether
// its name is a link (/bin -> usr/bin where /usr is merged) and the link's
// text. The layout of /usr and its links does not change while the program
// runs, so it is found once rather than name by name at every run.
struct SystemFolder {
  fs::path path;  // resolved
  bool link = false;
  std::string text;  // the link's own text, when it is one
};

const std::vector<SystemFolder>& system_layout() {
  static const std::vector<SystemFolder> layout = [] {
    std::vector<SystemFolder> found;
    for (const char* folder : kSystemFolders) {
      SystemFolder entry;
      entry.path = resolved(folder);
      std::error_code error;
      entry.link = fs::is_symlink(folder, error);
      if (entry.link) {
        const fs::path text = fs::read_symlink(folder, error);
        if (!error) entry.text = text.string();
      }
      found.push_back(std::move(entry));
    }
    return found;
  }();
  return layout;
}

// The system's data folders resolved, found once for the same reason.
const std::vector<fs::path>& system_data_layout() {
  static const std::vector<fs::path> layout = [] {
    std::vector<fs::path> found;
    for (const char* folder : kSystemDataFolders) found.push_back(resolved(folder));
    return found;
  }();
  return layout;
}

}  // namespace

bool available() { return kHasFilter && landlock_abi() >= kMinimumAbi; }

bool readable_in_every_run(const fs::path& path) {
  for (const SystemFolder& folder : system_layout()) {
    if (paths::contains(folder.path, path)) return true;
  }
  const fs::path etc = resolved(etc_reach::folder());
  if (!paths::contains(etc, path)) return false;
  const fs::path below = path.lexically_relative(etc);
  return below != "." && etc_reach::readable_whole(below.string());
}

bool namespaces_available() {
  if (namespaces_override.load() == 0) return false;
  return run_namespaces::probe().available;
}

void set_namespaces_for_testing(std::optional<bool> enabled) {
  namespaces_override.store(enabled ? (*enabled ? 1 : 0) : -1);
}

std::string missing_layers() {
  std::vector<std::string> missing;
  if (!kHasFilter) missing.push_back("no system-call filter for this processor");
  if (landlock_abi() < kMinimumAbi) {
    missing.push_back("no Landlock (the kernel lacks it or it is not enabled at boot)");
  } else if (landlock_abi() < kNetworkAbi) {
    missing.push_back("Landlock ABI " + std::to_string(landlock_abi()) + " has no TCP rules (Linux 6.7 adds them)");
  }
  if (namespaces_override.load() == 0) {
    missing.push_back("no namespaces of their own: switched off");
  } else if (const run_namespaces::Probe found = run_namespaces::probe(); !found.available) {
    missing.push_back(found.missing);
  }
  std::string line;
  for (const auto& part : missing) line += (line.empty() ? "" : "; ") + part;
  return line;
}

Result<Ruleset> Ruleset::create(const Rules& rules) {
  if (!available()) return fail("kernel confinement is not available");
  const int abi = landlock_abi();

  std::vector<fs::path> closed;
  for (const auto& folder : rules.closed) closed.push_back(resolved(folder));
  std::vector<fs::path> writable;
  for (const auto& folder : rules.writable) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed) || inside_any(path, closed)) {
      return fail("the confinement would open a closed folder for writing: " + paths::display(path));
    }
    writable.push_back(std::move(path));
  }

  Ruleset ruleset;
  ruleset.namespaces_ = namespaces_available();
  const bool own_root = ruleset.namespaces_;
  if (rules.network == Network::LocalSockets && !own_root) {
    return fail("Unix sockets need a root of the run's own, which needs namespaces this machine does not give");
  }
  if (rules.network == Network::Tcp && ruleset.namespaces_) {
    // Its own network namespace holds nothing else: without the proxy's
    // socket the run would have no network at all.
    if (!rules.network_listener) return fail("a run in a network namespace of its own needs its proxy's socket");
    ruleset.network_listener_ = rules.network_listener;
  }
  // Before ABI 2 Landlock refuses every rename and link across folders
  // where it governs files at all: in a root of the run's own it then
  // governs none, and the root alone holds the files (run_root.h); the
  // run's /proc must then be its own, which its start checks. From ABI 2
  // on it governs them there too, since a root holds only what exists when
  // the run starts: a kept name not there yet is held by Landlock alone.
  // Truncation by path, which ABI 2 does not govern, stays bounded by the
  // root's read-only mounts.
  ruleset.handled_fs_ = own_root && abi < 2 ? 0 : handled_rights(abi);
  ruleset.handled_net_ = abi >= kNetworkAbi ? (kBindTcp | kConnectTcp) : 0;
  ruleset.scoped_ = abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0;
  ruleset.limits_ = rules.limits;
  if (rules.network == Network::Tcp) {
    // In its own network namespace the proxy's socket is all there is; the
    // TCP rule names its port as well.
    ruleset.ports_ = ruleset.namespaces_ ? std::vector<uint16_t>{kNamespaceProxyPort} : rules.tcp_ports;
  }

  // In a root of its own, each grant is also bound into the root: at its
  // own path, or where `at` says (an /etc entry that is a link elsewhere is
  // bound at its own name, the file it leads to).
  std::vector<PendingBind> pending;
  enum class Bound { No, ReadOnly, Writable, Device };
  // Opens `path` for a rule of `rights` beneath it; the descriptor, or -1
  // when a path not `required` does not exist.
  auto grant = [&](const fs::path& path, uint64_t rights, bool required, Bound bound,
                   const fs::path& at = {}, bool writes = false) -> Result<int> {
    int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) {
      if (!required && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return -1;
      return fail("cannot open " + paths::display(path) + " for the confinement: " + oserr::text(errno));
    }
    struct stat info {};
    if (::fstat(target, &info) != 0) {
      int code = errno;
      ::close(target);
      return oserr::error(code);
    }
    rights &= ruleset.handled_fs_ & (S_ISDIR(info.st_mode) ? ~0ULL : kFileRights);
    ruleset.paths_.push_back({target, rights, writes});
    if (own_root && bound != Bound::No) {
      pending.push_back({target, (at.empty() ? path : at).lexically_normal().string(), bound == Bound::Writable,
                         S_ISDIR(info.st_mode), bound == Bound::Device});
    }
    return target;
  };

  const std::vector<SystemFolder>& layout = system_layout();
  std::vector<fs::path> system;
  for (const auto& folder : layout) {
    if (!holds_any(folder.path, closed)) system.push_back(folder.path);
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    const fs::path& path = layout[i].path;
    if (holds_any(path, closed)) continue;
    // A system folder that is a link (/bin -> usr/bin where /usr is merged)
    // is the same link in the run's root, and what it leads to is bound
    // unless another system folder holds it already.
    const bool link = layout[i].link;
    bool held_elsewhere = false;
    for (const auto& other : system) held_elsewhere |= other != path && paths::contains(other, path);
    TRY(grant(path, kReadRights, false, link && held_elsewhere ? Bound::No : Bound::ReadOnly));
    if (link && own_root && !layout[i].text.empty()) {
      ruleset.link_texts_.insert(ruleset.link_texts_.end(), {kSystemFolders[i], layout[i].text});
    }
  }
  // The system's configuration as the user reads it, less its secrets
  // (etc_reach.h): each entry but the secrets is granted by itself, in the
  // child, on the file the reach holds open (shared by every run while /etc
  // does not change), with a root of its own or without. A grant on /etc whole would reach, by name, a secret
  // renamed over its cover or a file made during the run; in a root of its
  // own /etc is only bound whole, without rights, so the names are there,
  // and the secrets covered.
  ruleset.etc_ = etc_reach::current();
  const std::string& etc = ruleset.etc_->folder;
  if (own_root) {
    if (!holds_any(etc, closed)) {
      TRY(grant(etc, 0, false, Bound::ReadOnly));
      for (const auto& secret : ruleset.etc_->secrets) ruleset.covered_.push_back(secret.c_str());
    }
    for (const auto& target : ruleset.etc_->link_targets) {
      if (!holds_any(target, closed)) TRY(grant(target, kReadRights, false, Bound::ReadOnly));
    }
  }
  for (const auto& entry : ruleset.etc_->granted) {
    if (!holds_any(entry.path, closed)) {
      ruleset.etc_rules_.push_back({entry.path.c_str(), entry.directory, entry.fd});
    }
  }
  for (const fs::path& path : system_data_layout()) {
    if (!holds_any(path, closed)) TRY(grant(path, kReadRights & ~kExecute, false, Bound::ReadOnly));
  }
  for (const char* entry : kSysEntries) TRY(grant(entry, kProcRights, false, Bound::ReadOnly));
  for (const char* device : kDevices) {
    TRY(grant(device, kReadFile | kWriteFile | kTruncate | kIoctlDev, false, Bound::Device));
  }
  // The user's own programs, read-only, where they are installed; a
  // program that cannot be given is said in the answer of a run that needs
  // it (user_programs.h).
  // What lies in a writable folder (a virtual environment in the
  // workspace) is the run's to change there: bound read-only over it, it
  // would not be.
  std::vector<fs::path> written = writable;
  for (const auto& held : rules.writable_held) written.push_back(held.path.lexically_normal());
  // A spelling through a link (a search path entry) is bound only where
  // nothing bound holds it: inside a bound folder the link itself is there,
  // and leads where the resolved folder is bound.
  std::vector<fs::path> bound = system;
  bound.insert(bound.end(), written.begin(), written.end());
  bound.push_back(etc);
  auto give_program = [&](const user_programs::Grant& given) -> Status {
    if (given.at.empty() ? inside_any(given.path, written) : inside_any(given.at, bound)) return {};
    TRY(grant(given.path, kReadRights, false, Bound::ReadOnly, given.at));
    if (given.at.empty()) bound.push_back(given.path);
    return {};
  };
  for (const auto& program : rules.programs) {
    for (const auto& given : user_programs::for_program(program, system, closed, &ruleset.withheld_)) {
      TRY(give_program(given));
    }
  }
  if (rules.search_path) {
    const auto found = user_programs::for_search_path(*rules.search_path, system, closed);
    // The folders first, then the spellings, so that each spelling knows
    // every folder bound.
    for (const bool spelling : {false, true}) {
      for (const auto& given : found->grants) {
        if (given.at.empty() != spelling) TRY(give_program(given));
      }
    }
    ruleset.withheld_.insert(ruleset.withheld_.end(), found->withheld.begin(), found->withheld.end());
    ruleset.variables_ = found->variables;
  }
  for (const auto& folder : rules.readable) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    TRY(grant(path, kReadRights, false, Bound::ReadOnly));
  }
  for (const auto& given : rules.readable_at) {
    fs::path path = resolved(given.file);
    if (holds_any(path, closed)) continue;
    TRY(grant(path, kReadRights, false, Bound::ReadOnly, given.at));
  }
  for (const auto& folder : rules.listable) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    TRY(grant(path, kReadDir, false, Bound::No));
  }
  for (const auto& held : rules.readable_held) {
    const fs::path path = held.path.lexically_normal();
    if (holds_any(path, closed)) continue;
    const int copy = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail("cannot hold " + paths::display(path) + " for the confinement: " + oserr::text(errno));
    ruleset.paths_.push_back({copy, kReadRights & ruleset.handled_fs_, false});
    struct stat info {};
    if (::fstat(copy, &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail("cannot hold " + paths::display(path) + " for the confinement: not a folder");
    }
    if (own_root) pending.push_back({copy, path.string(), false, true, false});
  }
  const uint64_t write_rights = writable_rights(ruleset.handled_fs_);
  for (const auto& folder : writable) {
    TRY(grant(folder, write_rights, true, Bound::Writable, {}, true));
    ruleset.paths_.back().own = true;
  }
  for (const auto& held : rules.writable_held) {
    const fs::path path = held.path.lexically_normal();
    if (holds_any(path, closed) || inside_any(path, closed)) {
      return fail("the confinement would open a closed folder for writing: " + paths::display(path));
    }
    const int copy = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail("cannot hold " + paths::display(path) + " for the confinement: " + oserr::text(errno));
    const std::vector<fs::path> kept = kept_within(path, rules.read_only_within);
    // A name that is not there yet cannot be bound over; the kernel's file
    // rules keep it from being made instead.
    const std::vector<fs::path> missing = not_there_yet(kept);
    // Without a root of its own the folder itself gets no write rights: they
    // would reach everything beneath it, the kept paths included. It stays
    // the supervisor's writable folder for metadata changes all the same.
    const bool around = !kept.empty() && (!own_root || !missing.empty());
    ruleset.paths_.push_back({copy, around ? ruleset.around_rights() : write_rights, true});
    struct stat info {};
    if (::fstat(copy, &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail("cannot hold " + paths::display(path) + " for the confinement: not a folder");
    }
    if (own_root) pending.push_back({copy, path.string(), true, true, false});
    if (own_root && !kept.empty()) TRY(ruleset.keep_in_root(copy, path, kept, pending));
    if (around) TRY(ruleset.grant_around(copy, path, own_root ? missing : kept, write_rights));
  }
  if (ruleset.paths_.size() > kMaxPathRules) return fail("the confinement names too many folders");
  if (own_root) ruleset.plan_root(std::move(pending));
  if (ruleset.binds_.size() > run_root::kMaxBinds) {
    return fail("the run's own root would need more than " + std::to_string(run_root::kMaxBinds) +
                " folders bound into it to keep what the workspace keeps");
  }

  // Without namespaces the supervisor answers metadata changes and more; in
  // them, Unix connects (run_local_ipc.h).
  ruleset.guard_ = metadata_guard::available();
  const FilterPlan plan{.abi = abi,
                        .namespaces = ruleset.namespaces_,
                        .guard = ruleset.guard_,
                        .signal_scope = (ruleset.scoped_ & kScopeSignal) != 0,
                        .network = rules.network};
  ruleset.filter_ = build_filter(plan, ruleset.supervisor_slots_, ruleset.supervisor_group_slots_, ruleset.self_slots_);
  return ruleset;
}

// Moving keeps the texts where they are (a vector's elements move with its
// buffer), so the root's plan still points at them.
Ruleset::Ruleset(Ruleset&& other) noexcept
    : handled_fs_(other.handled_fs_),
      handled_net_(other.handled_net_),
      scoped_(other.scoped_),
      paths_(std::exchange(other.paths_, {})),
      ports_(std::move(other.ports_)),
      filter_(std::move(other.filter_)),
      supervisor_slots_(std::move(other.supervisor_slots_)),
      supervisor_group_slots_(std::move(other.supervisor_group_slots_)),
      self_slots_(std::move(other.self_slots_)),
      namespaces_(other.namespaces_),
      guard_(other.guard_),
      left_read_only_(other.left_read_only_),
      withheld_(std::move(other.withheld_)),
      variables_(std::move(other.variables_)),
      network_listener_(std::move(other.network_listener_)),
      limits_(other.limits_),
      bind_targets_(std::move(other.bind_targets_)),
      binds_(std::move(other.binds_)),
      link_texts_(std::move(other.link_texts_)),
      links_(std::move(other.links_)),
      etc_(std::move(other.etc_)),
      etc_rules_(std::move(other.etc_rules_)),
      covered_(std::move(other.covered_)) {}

Ruleset& Ruleset::operator=(Ruleset&& other) noexcept {
  if (this != &other) {
    close_all();
    handled_fs_ = other.handled_fs_;
    handled_net_ = other.handled_net_;
    scoped_ = other.scoped_;
    paths_ = std::exchange(other.paths_, {});
    ports_ = std::move(other.ports_);
    filter_ = std::move(other.filter_);
    supervisor_slots_ = std::move(other.supervisor_slots_);
    supervisor_group_slots_ = std::move(other.supervisor_group_slots_);
    self_slots_ = std::move(other.self_slots_);
    namespaces_ = other.namespaces_;
    guard_ = other.guard_;
    left_read_only_ = other.left_read_only_;
    withheld_ = std::move(other.withheld_);
    variables_ = std::move(other.variables_);
    network_listener_ = std::move(other.network_listener_);
    limits_ = other.limits_;
    bind_targets_ = std::move(other.bind_targets_);
    binds_ = std::move(other.binds_);
    link_texts_ = std::move(other.link_texts_);
    links_ = std::move(other.links_);
    etc_ = std::move(other.etc_);
    etc_rules_ = std::move(other.etc_rules_);
    covered_ = std::move(other.covered_);
  }
  return *this;
}

void Ruleset::plan_root(std::vector<PendingBind> pending) {
  // Outer folders first, so a bind inside another lands on top of it; of
  // two binds of one place the writable one wins.
  std::stable_sort(pending.begin(), pending.end(), [](const PendingBind& a, const PendingBind& b) {
    return std::count(a.target.begin(), a.target.end(), '/') < std::count(b.target.begin(), b.target.end(), '/');
  });
  std::vector<PendingBind> kept;
  for (auto& entry : pending) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const PendingBind& k) { return k.target == entry.target; });
    if (same == kept.end()) {
      kept.push_back(std::move(entry));
    } else if (entry.writable && !same->writable) {
      *same = std::move(entry);
    }
  }
  bind_targets_.reserve(kept.size());
  for (const auto& entry : kept) bind_targets_.push_back(entry.target);
  for (size_t i = 0; i < kept.size(); ++i) {
    binds_.push_back(
        {kept[i].fd, bind_targets_[i].c_str(), kept[i].writable, kept[i].directory, kept[i].device, kept[i].link});
  }
  for (size_t i = 0; i + 1 < link_texts_.size(); i += 2) {
    links_.push_back({link_texts_[i].c_str(), link_texts_[i + 1].c_str()});
  }
}

run_root::Plan Ruleset::root_plan() const noexcept {
  return {binds_.data(), binds_.size(), links_.data(), links_.size(), covered_.data(), covered_.size()};
}

Ruleset::~Ruleset() { close_all(); }

void Ruleset::close_all() noexcept {
  for (const auto& rule : paths_) ::close(rule.fd);
  paths_.clear();
}

size_t Ruleset::writable_descriptors(int* out, size_t capacity) const noexcept {
  size_t count = 0;
  for (const auto& rule : paths_) {
    if (rule.writable && count < capacity) out[count++] = rule.fd;
  }
  return count;
}

size_t Ruleset::own_folder_descriptors(int* out, size_t capacity) const noexcept {
  size_t count = 0;
  for (const auto& rule : paths_) {
    if (rule.own && count < capacity) out[count++] = rule.fd;
  }
  return count;
}

size_t Ruleset::descriptors(int* out, size_t capacity) const noexcept {
  size_t count = 0;
  for (const auto& rule : paths_) {
    if (count < capacity) out[count] = rule.fd;
    ++count;
  }
  for (const auto& rule : etc_rules_) {
    if (rule.fd < 0) continue;
    if (count < capacity) out[count] = rule.fd;
    ++count;
  }
  return count < capacity ? count : capacity;
}

int Ruleset::confine_this_process(pid_t supervisor, int guard_socket, bool own_proc) const noexcept {
  // The filter is patched on the stack: this runs after fork, where the
  // heap may be locked by a thread that no longer exists.
  constexpr size_t kMaxFilter = 1024;
  if (filter_.size() > kMaxFilter) return E2BIG;
  sock_filter program[kMaxFilter];
  std::copy(filter_.begin(), filter_.end(), program);
  for (size_t slot : supervisor_slots_) program[slot].k = static_cast<uint32_t>(supervisor);
  for (size_t slot : supervisor_group_slots_) program[slot].k = static_cast<uint32_t>(-supervisor);
  for (size_t slot : self_slots_) program[slot].k = static_cast<uint32_t>(::getpid());
  if (int code = drop_capabilities(); code != 0) return code;

  if (namespaces_ && handled_fs_ == 0 && !own_proc) return EACCES;  // the outside's /proc, ungoverned
  if (handled_fs_ == 0 && handled_net_ == 0 && scoped_ == 0) return finish_confining(program, guard_socket);
  if (int code = lay_landlock(own_proc); code != 0) return code;
  return finish_confining(program, guard_socket);
}

int Ruleset::finish_confining(sock_filter* program, int guard_socket) const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  sock_fprog filter{static_cast<unsigned short>(filter_.size()), program};
  if (!guard_) return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0 ? 0 : errno;
  if (guard_socket < 0) return EINVAL;
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0) return errno;
  const char byte = 'g';
  const bool sent = fork_safe::send_with_descriptor(guard_socket, &byte, 1, static_cast<int>(listener));
  ::close(static_cast<int>(listener));
  ::close(guard_socket);
  // Without its supervisor's guard every such call would answer "not
  // available"; better not to start.
  return sent ? 0 : EPIPE;
}

}  // namespace confinement
