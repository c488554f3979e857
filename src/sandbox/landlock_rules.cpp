#include "sandbox/landlock_rules.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "sandbox/confinement.h"
#include "sandbox/etc_reach.h"

namespace confinement {

namespace fs = std::filesystem;

namespace {

std::atomic<int> abi_override{-1};

int kernel_abi() {
  static const int abi = [] {
    long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
  }();
  return abi;
}

}  // namespace

uint64_t handled_rights(int abi) {
  uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

bool add_path_rule(int ruleset_fd, int target, uint64_t rights) noexcept {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target;
  return ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : absolute;
}

bool holds_any(const fs::path& folder, const std::vector<fs::path>& others) {
  for (const auto& path : others) {
    if (paths::contains(folder, path)) return true;
  }
  return false;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (paths::contains(folder, path)) return true;
  }
  return false;
}

int landlock_abi() {
  int real = kernel_abi();
  int forced = abi_override.load();
  if (forced < 0) return real;
  return forced < real ? forced : real;
}

void set_abi_for_testing(int abi) { abi_override.store(abi); }

bool tcp_ports_enforced() { return available() && landlock_abi() >= kNetworkAbi; }

int Ruleset::lay_landlock(bool own_proc) const noexcept {
  RulesetAttr attr{handled_fs_, handled_net_, scoped_};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  const int ruleset_fd = static_cast<int>(fd);
  auto failed = [ruleset_fd](int code) {
    ::close(ruleset_fd);
    return code;
  };
  if (handled_fs_ != 0) {
    if (int code = add_file_rules(ruleset_fd, own_proc); code != 0) return failed(code);
  }
  if (handled_net_ != 0) {
    for (uint16_t port : ports_) {
      NetPortAttr rule{kConnectTcp, port};
      if (::syscall(SYS_landlock_add_rule, ruleset_fd, kRuleNetPort, &rule, 0) != 0) return failed(errno);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed(errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return failed(errno);
  ::close(ruleset_fd);
  return 0;
}

int Ruleset::add_file_rules(int ruleset_fd, bool own_proc) const noexcept {
  for (const auto& rule : paths_) {
    if (rule.rights == 0) continue;  // held for the root only
    if (!add_path_rule(ruleset_fd, rule.fd, rule.rights)) return errno;
  }
  // Named here, in the child, by paths: "/proc/self" is this process's own
  // entry (tools read their memory maps, limits and descriptors there, and
  // nothing of any other process). In a root of its own the run's /proc
  // holds only the run's processes, so each reads its own entries and its
  // children's; listing its folders shows only what it was given; /tmp and
  // /dev/shm are folders of the run's own, /dev/pts its own terminals.
  struct OwnRule {
    const char* path;
    uint64_t rights;
    bool own_root_only;
  };
  const bool whole_proc = namespaces_ && own_proc;
  const OwnRule own_rules[] = {
      {whole_proc ? "/proc" : "/proc/self", kProcRights, false},
      {"/", kReadDir, true},
      {"/tmp", writable_rights(handled_fs_), true},
      {"/dev/shm", writable_rights(handled_fs_), true},
      {"/dev/pts", kReadFile | kWriteFile | kIoctlDev | kReadDir, true},
  };
  for (const OwnRule& own : own_rules) {
    if (own.own_root_only && !namespaces_) continue;
    const int fd = ::open(own.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool added = add_path_rule(ruleset_fd, fd, own.rights & handled_fs_);
    const int code = errno;
    ::close(fd);
    if (!added) return code;
  }
  for (const char* entry : kProcEntries) {
    if (whole_proc) break;
    const int fd = ::open(entry, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    const bool added = add_path_rule(ruleset_fd, fd, kProcRights & handled_fs_ & (folder ? ~0ULL : kFileRights));
    const int code = errno;
    ::close(fd);
    if (!added) return code;
  }
  // /etc entry by entry (etc_reach.h), in a root of the run's own as
  // without one: the file the reach holds, or one opened by path here,
  // following a link to what it leads to. The grant holds that file, so
  // what is renamed over it or made beside it later has none. One whose
  // mode others may no longer read (changed in place since the reach was
  // made, or a file opened by name here that replaced the entry) is
  // withheld, as the reach would have.
  const bool by_mode = etc_ && etc_->by_mode;
  for (const EtcRule& entry : etc_rules_) {
    const bool held = entry.fd >= 0;
    const int fd = held ? entry.fd : ::open(entry.path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    auto release = [held, fd] {
      if (!held) ::close(fd);
    };
    struct stat now {};
    if (by_mode && (::fstat(fd, &now) != 0 || etc_reach::kept_from_others(now))) {
      release();
      continue;
    }
    const uint64_t rights = kReadRights & handled_fs_ & (entry.directory ? ~0ULL : kFileRights);
    // A folder that became a file since the plan was made.
    const bool added = add_path_rule(ruleset_fd, fd, rights) ||
                       (errno == EINVAL && add_path_rule(ruleset_fd, fd, rights & kFileRights));
    const int code = errno;
    release();
    if (!added) return code;
  }
  return 0;
}

}  // namespace confinement
