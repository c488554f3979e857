// Landlock rulesets, the system-call filter and the restricted spawning thread.
#include "platform/confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dirs.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace confinement {

namespace {

namespace fs = std::filesystem;

// Access rights by the ABI that introduced them. The system header of an
// older distribution stops at ABI 2, so the later bits are spelt out here.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kAbi1Rights = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kRefer = 1ULL << 13;              // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;           // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;           // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// Rights that apply to a file itself; a rule on a file may hold no others.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr uint64_t kReadRights = kExecute | kReadFile | kReadDir;

// The ruleset attribute as ABI 6 knows it; an older kernel accepts the
// longer form as long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// What programs need to start and run: their files, libraries, settings,
// their own process entries and a few harmless devices. Never /home, /root,
// /tmp, /var or /run: those hold the user's and other programs' data.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                          "/etc", "/opt", "/proc"};
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

std::atomic<int> abi_override{-1};

int kernel_abi() {
  static const int abi = [] {
    long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
  }();
  return abi;
}

uint64_t handled_rights(int abi) {
  uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// The filter needs to know the processor's system-call convention.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr bool kHasFilter = true;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr bool kHasFilter = true;
#else
constexpr uint32_t kAuditArch = 0;
constexpr bool kHasFilter = false;
#endif

constexpr uint32_t kX32SyscallBit = 0x40000000U;

// The system-call filter. Calls through another convention (32-bit calls on
// a 64-bit kernel) are refused as a whole, since their numbers differ.
std::vector<sock_filter> filter_program(bool filter_truncate) {
  const uint32_t deny = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(EACCES) & SECCOMP_RET_DATA);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
#if defined(__x86_64__)
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
#endif
  auto deny_call = [&](long number) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
  };
  deny_call(__NR_io_uring_setup);
  if (filter_truncate) deny_call(__NR_truncate);
  // socket(AF_UNIX, ...): the domain is the low half of the first argument.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(__NR_socket), 0, 3));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(AF_UNIX), 0, 1));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// The absolute form of a path with links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : absolute;
}

// True when `folder` is or holds any of `others`.
bool holds_any(const fs::path& folder, const std::vector<fs::path>& others) {
  for (const auto& path : others) {
    if (paths::contains(folder, path)) return true;
  }
  return false;
}

// True when `path` lies in (or is) any of `folders`.
bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (paths::contains(folder, path)) return true;
  }
  return false;
}

class RuleWriter {
 public:
  RuleWriter(int ruleset_fd, uint64_t handled) : fd_(ruleset_fd), handled_(handled) {}

  // Grants `rights` beneath `path`. A path that does not exist is skipped
  // unless `required`.
  Status grant(const fs::path& path, uint64_t rights, bool required) {
    int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) {
      if (!required && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return {};
      return fail("cannot open " + paths::display(path) + " for the confinement: " + oserr::text(errno));
    }
    struct stat info {};
    if (::fstat(target, &info) != 0) {
      int code = errno;
      ::close(target);
      return oserr::error(code);
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled_ & (S_ISDIR(info.st_mode) ? ~0ULL : kFileRights);
    rule.parent_fd = target;
    long added = ::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int code = errno;
    ::close(target);
    if (added != 0) return oserr::error(code);
    return {};
  }

 private:
  int fd_;
  uint64_t handled_;
};

// What to make readable for a program outside the system folders: the
// folder above its "bin" (its installation), else its own folder, else the
// file alone; never a folder that holds the home folder or a closed one.
std::optional<fs::path> program_grant(const fs::path& program, const std::vector<fs::path>& system,
                                      const std::vector<fs::path>& closed) {
  fs::path file = resolved(program);
  if (inside_any(file, system)) return std::nullopt;
  std::vector<fs::path> shielded = closed;
  if (auto home = dirs::home_dir()) shielded.push_back(resolved(*home));
  for (const fs::path& candidate : {file.parent_path().parent_path(), file.parent_path(), file}) {
    if (candidate.empty() || candidate == candidate.root_path()) continue;
    if (!holds_any(candidate, shielded)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

int landlock_abi() {
  int real = kernel_abi();
  int forced = abi_override.load();
  if (forced < 0) return real;
  return forced < real ? forced : real;
}

void set_abi_for_testing(int abi) { abi_override.store(abi); }

bool available() { return kHasFilter && landlock_abi() >= kMinimumAbi; }

Result<Ruleset> Ruleset::create(const Rules& rules) {
  if (!available()) return fail("kernel confinement is not available");
  const int abi = landlock_abi();
  const uint64_t handled = handled_rights(abi);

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

  RulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return oserr::error(errno);
  Ruleset ruleset(static_cast<int>(fd), abi < 3);
  RuleWriter writer(ruleset.fd_, handled);

  std::vector<fs::path> system;
  for (const char* folder : kSystemFolders) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    system.push_back(path);
    TRY(writer.grant(path, kReadRights, false));
  }
  // A resolver file that is a link into /run (systemd-resolved) is needed
  // for names to resolve; only the file itself is opened.
  if (fs::path resolver = resolved("/etc/resolv.conf"); !holds_any(resolver, closed)) {
    TRY(writer.grant(resolver, kReadFile, false));
  }
  for (const char* device : kDevices) TRY(writer.grant(device, kReadFile | kWriteFile | kTruncate | kIoctlDev, false));
  for (const auto& program : rules.programs) {
    if (auto grant = program_grant(program, system, closed)) TRY(writer.grant(*grant, kReadRights, false));
  }
  for (const auto& folder : rules.readable) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    TRY(writer.grant(path, kReadRights, false));
  }
  for (const auto& folder : writable) TRY(writer.grant(folder, handled & ~(kMakeChar | kMakeBlock), true));
  return ruleset;
}

Ruleset::Ruleset(Ruleset&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), filter_truncate_(other.filter_truncate_) {}

Ruleset& Ruleset::operator=(Ruleset&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    filter_truncate_ = other.filter_truncate_;
  }
  return *this;
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

Status Ruleset::restrict_current_thread() const {
  if (fd_ < 0) return fail("kernel confinement is not available");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return oserr::error(errno);
  if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return oserr::error(errno);
  std::vector<sock_filter> program = filter_program(filter_truncate_);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without SECCOMP_FILTER_FLAG_TSYNC the filter stays on this thread.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) return oserr::error(errno);
  return {};
}

Status run_restricted(const Ruleset& ruleset, const std::function<void()>& start) {
  Status restricted;
  try {
    std::thread worker([&] {
      restricted = ruleset.restrict_current_thread();
      if (restricted.ok()) start();
    });
    worker.join();
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start the confined thread: ") + error.what());
  }
  return restricted;
}

}  // namespace confinement
