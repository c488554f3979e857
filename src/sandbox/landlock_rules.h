// The Landlock side of a run's confinement, shared by the files that build
// and lay a ruleset (confinement.cpp, read_only_within.cpp): the access
// rights by the ABI that introduced them, what every run may read (the
// system's folders and data, the global /proc files, a few devices), and
// the rules as the kernel takes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace confinement {

// Access rights by the ABI that introduced them. The system header of an
// older distribution stops at ABI 2, so the later bits are spelt out here.
inline constexpr uint64_t kExecute = 1ULL << 0;
inline constexpr uint64_t kWriteFile = 1ULL << 1;
inline constexpr uint64_t kReadFile = 1ULL << 2;
inline constexpr uint64_t kReadDir = 1ULL << 3;
inline constexpr uint64_t kMakeChar = 1ULL << 6;
inline constexpr uint64_t kMakeBlock = 1ULL << 11;
inline constexpr uint64_t kAbi1Rights = (1ULL << 13) - 1;  // execute .. make_sym
inline constexpr uint64_t kRefer = 1ULL << 13;              // ABI 2
inline constexpr uint64_t kTruncate = 1ULL << 14;           // ABI 3
inline constexpr uint64_t kIoctlDev = 1ULL << 15;           // ABI 5
inline constexpr uint64_t kBindTcp = 1ULL << 0;             // ABI 4, network
inline constexpr uint64_t kConnectTcp = 1ULL << 1;          // ABI 4, network
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
inline constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6
inline constexpr int kRuleNetPort = 2;                           // ABI 4

// Rights that apply to a file itself; a rule on a file may hold no others.
inline constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
inline constexpr uint64_t kReadRights = kExecute | kReadFile | kReadDir;
// /proc is only ever read, never run from.
inline constexpr uint64_t kProcRights = kReadFile | kReadDir;

// The ruleset attribute as ABI 6 knows it; an older kernel accepts the
// longer form as long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};

// What programs need to start and run: their files and libraries. Never
// /home, /root, /tmp, /var or /run: those hold the user's and other
// programs' data; /etc and /proc only in part, below.
inline constexpr const char* kSystemFolders[] = {"/usr",   "/bin",  "/sbin",   "/lib",
                                                 "/lib32", "/lib64", "/libx32", "/opt"};

// What the system generates for programs to read, as it does the files of
// /usr: TeX's formats and font maps, fontconfig's cache. Never the rest of
// /var, where services and users keep their data.
inline constexpr const char* kSystemDataFolders[] = {"/var/lib/texmf", "/var/cache/fontconfig"};

// The global /proc files tools ask for (memory, processors, the C library's
// file-system list, kernel settings). Opened in the child, with its own
// entry: in a root of its own, its /proc is a new one, made after the rules.
// No other process's entry is ever granted.
inline constexpr const char* kProcEntries[] = {"/proc/meminfo",   "/proc/cpuinfo", "/proc/stat",
                                               "/proc/filesystems", "/proc/loadavg", "/proc/uptime",
                                               "/proc/version",     "/proc/sys/kernel",
                                               "/proc/sys/vm/overcommit_memory"};
// The processor count, where the C library looks for it first.
inline constexpr const char* kSysEntries[] = {"/sys/devices/system/cpu"};

inline constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

/// The rights a ruleset handles on a kernel of Landlock ABI `abi`.
uint64_t handled_rights(int abi);

// What a writable folder grants: everything the kernel's ABI handles but
// making device nodes.
inline constexpr uint64_t writable_rights(uint64_t handled) { return handled & ~(kMakeChar | kMakeBlock); }

/// Adds a rule granting `rights` beneath `target` (a descriptor) to the
/// ruleset `ruleset_fd`; false with errno set when the kernel refuses it.
/// Safe after fork.
bool add_path_rule(int ruleset_fd, int target, uint64_t rights) noexcept;

/// The absolute form of a path with links resolved as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& path);

/// True when `folder` is or holds any of `others`.
bool holds_any(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& others);

/// True when `path` lies in (or is) any of `folders`.
bool inside_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

}  // namespace confinement
