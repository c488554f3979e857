// Landlock rulesets and the system-call filter, laid on a child before exec.
#include "sandbox/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/dirs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "sandbox/etc_reach.h"
#include "sandbox/fork_safe.h"
#include "sandbox/metadata_guard.h"
#include "sandbox/run_local_ipc.h"
#include "sandbox/run_namespaces.h"
#include "sandbox/run_shares.h"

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
constexpr uint64_t kBindTcp = 1ULL << 0;             // ABI 4, network
constexpr uint64_t kConnectTcp = 1ULL << 1;          // ABI 4, network
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6
constexpr int kRuleNetPort = 2;                           // ABI 4

// Rights that apply to a file itself; a rule on a file may hold no others.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr uint64_t kReadRights = kExecute | kReadFile | kReadDir;
// /proc is only ever read, never run from.
constexpr uint64_t kProcRights = kReadFile | kReadDir;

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
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt"};

// What the system generates for programs to read, as it does the files of
// /usr: TeX's formats and font maps, fontconfig's cache. Never the rest of
// /var, where services and users keep their data.
constexpr const char* kSystemDataFolders[] = {"/var/lib/texmf", "/var/cache/fontconfig"};

// The global /proc files tools ask for (memory, processors, the C library's
// file-system list, kernel settings). Opened in the child, with its own
// entry: in a root of its own, its /proc is a new one, made after the rules.
// No other process's entry is ever granted.
constexpr const char* kProcEntries[] = {"/proc/meminfo", "/proc/cpuinfo", "/proc/stat",  "/proc/filesystems",
                                        "/proc/loadavg", "/proc/uptime",  "/proc/version", "/proc/sys/kernel",
                                        "/proc/sys/vm/overcommit_memory"};
// The processor count, where the C library looks for it first.
constexpr const char* kSysEntries[] = {"/sys/devices/system/cpu"};

constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

std::atomic<int> abi_override{-1};
// -1: what the machine gives; 0: forced off; 1: as the machine gives.
std::atomic<int> namespaces_override{-1};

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

// ---- the filter's groups ----------------------------------------------------
//
// The filter allows what it knows and answers "not available" (ENOSYS) for
// every other number, as the default container profile and the service
// manager's filters for system services do: a call the kernel adds later
// does nothing in a run until someone reads what it does and puts it in a
// group here. Programs already handle ENOSYS, since every call they use is
// missing on some older kernel.
//
// The groups follow the service manager's sets for system services (basic
// I/O, the file system, I/O events, processes, memory, time, signals,
// synchronisation, network), without its @ipc, @keyring, @mount, @clock,
// @module, @reboot, @swap, @raw-io, @debug and @privileged sets. Those are
// answered "not permitted" (EACCES) by name, so a program that asks for
// them sees the refusal it would see without the privilege.

// Calls newer than some system headers. From 424 on, numbers are the same
// on every processor.
constexpr uint32_t kNrPidfdSendSignal = 424;
constexpr uint32_t kNrIoUringSetup = 425;
constexpr uint32_t kNrIoUringEnter = 426;
constexpr uint32_t kNrIoUringRegister = 427;
constexpr uint32_t kNrOpenTree = 428;
constexpr uint32_t kNrMoveMount = 429;
constexpr uint32_t kNrFsopen = 430;
constexpr uint32_t kNrFsconfig = 431;
constexpr uint32_t kNrFsmount = 432;
constexpr uint32_t kNrFspick = 433;
constexpr uint32_t kNrPidfdOpen = 434;
constexpr uint32_t kNrClone3 = 435;
constexpr uint32_t kNrCloseRange = 436;
constexpr uint32_t kNrOpenat2 = 437;
constexpr uint32_t kNrPidfdGetfd = 438;
constexpr uint32_t kNrFaccessat2 = 439;
constexpr uint32_t kNrProcessMadvise = 440;
constexpr uint32_t kNrEpollPwait2 = 441;
constexpr uint32_t kNrMountSetattr = 442;
constexpr uint32_t kNrQuotactlFd = 443;
constexpr uint32_t kNrLandlockCreateRuleset = 444;
constexpr uint32_t kNrLandlockAddRule = 445;
constexpr uint32_t kNrLandlockRestrictSelf = 446;
constexpr uint32_t kNrProcessMrelease = 448;
constexpr uint32_t kNrFutexWaitv = 449;
constexpr uint32_t kNrSetMempolicyHomeNode = 450;
constexpr uint32_t kNrCachestat = 451;
constexpr uint32_t kNrFchmodat2 = 452;
constexpr uint32_t kNrMapShadowStack = 453;
constexpr uint32_t kNrFutexWake = 454;
constexpr uint32_t kNrFutexWait = 455;
constexpr uint32_t kNrFutexRequeue = 456;
constexpr uint32_t kNrStatmount = 457;
constexpr uint32_t kNrListmount = 458;
constexpr uint32_t kNrLsmSetSelfAttr = 460;
constexpr uint32_t kNrMseal = 462;
constexpr uint32_t kNrGetxattrat = 464;
constexpr uint32_t kNrListxattrat = 465;
constexpr uint32_t kNrOpenTreeAttr = 467;
constexpr uint32_t kNrFileGetattr = 468;
constexpr uint32_t kNrFileSetattr = 469;

// Reading and writing open descriptors, and moving data between them.
constexpr uint32_t kBasicIoCalls[] = {
    __NR_read,     __NR_write,  __NR_readv,     __NR_writev,   __NR_pread64, __NR_pwrite64,
    __NR_preadv,   __NR_pwritev, __NR_preadv2,  __NR_pwritev2, __NR_close,   kNrCloseRange,
    __NR_dup,      __NR_dup3,   __NR_lseek,     __NR_sendfile, __NR_splice,  __NR_tee,
    __NR_vmsplice, __NR_copy_file_range,
};

// Finding, opening, making and removing files (Landlock decides which),
// reading their metadata, and the descriptors that wait on them. The
// calls that change metadata without opening a file are in
// kMetadataCalls; ioctl's commands are checked below.
constexpr uint32_t kFileCalls[] = {
    __NR_openat, __NR_faccessat, kNrFaccessat2, __NR_fstat, __NR_newfstatat, __NR_statx, __NR_statfs,
    __NR_fstatfs, __NR_getdents64, __NR_getcwd, __NR_chdir, __NR_fchdir, __NR_mkdirat, __NR_unlinkat,
    __NR_renameat2, __NR_linkat, __NR_symlinkat, __NR_readlinkat, __NR_truncate, __NR_ftruncate,
    __NR_fallocate, __NR_fadvise64, __NR_readahead, __NR_mknodat, __NR_getxattr, __NR_lgetxattr,
    __NR_fgetxattr, __NR_listxattr, __NR_llistxattr, __NR_flistxattr, kNrGetxattrat, kNrListxattrat,
    kNrFileGetattr, __NR_fcntl, __NR_ioctl, __NR_flock, __NR_fsync, __NR_fdatasync, __NR_sync,
    __NR_syncfs, __NR_sync_file_range, __NR_umask, __NR_name_to_handle_at, __NR_memfd_create,
    kNrCachestat, __NR_inotify_init1, __NR_inotify_add_watch, __NR_inotify_rm_watch, __NR_pselect6,
    __NR_ppoll, __NR_epoll_create1, __NR_epoll_ctl, __NR_epoll_pwait, kNrEpollPwait2, __NR_eventfd2,
    __NR_signalfd4, __NR_timerfd_create, __NR_timerfd_settime, __NR_timerfd_gettime, __NR_pipe2,
#if defined(__NR_renameat)
    __NR_renameat,
#endif
};

// Changing a file's mode, owner, extended attributes or times. In a root
// of the run's own the read-only mounts hold them; without one they go to
// the metadata guard.
constexpr uint32_t kMetadataCalls[] = {
    __NR_fchmod,   __NR_fchmodat,  kNrFchmodat2,  __NR_fchown,       __NR_fchownat,      __NR_utimensat,
    __NR_setxattr, __NR_lsetxattr, __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr,
};

// Processes and threads: starting, waiting, identities, limits, priorities,
// and confining themselves further (a run may add its own filter or
// Landlock domain, never loosen ours).
constexpr uint32_t kProcessCalls[] = {
    __NR_clone, __NR_execve, __NR_execveat, __NR_exit, __NR_exit_group, __NR_wait4, __NR_waitid, __NR_getpid,
    __NR_getppid, __NR_gettid, __NR_getpgid, __NR_setpgid, __NR_getsid, __NR_setsid, __NR_getuid,
    __NR_geteuid, __NR_getgid, __NR_getegid, __NR_getresuid, __NR_getresgid, __NR_getgroups, __NR_setuid,
    __NR_setgid, __NR_setreuid, __NR_setregid, __NR_setresuid, __NR_setresgid, __NR_setfsuid,
    __NR_setfsgid, __NR_setgroups, __NR_capget, __NR_capset, __NR_prctl, __NR_personality,
    __NR_set_tid_address, __NR_set_robust_list, __NR_get_robust_list, __NR_rseq, __NR_unshare,
    __NR_setrlimit, __NR_getrlimit, __NR_prlimit64, __NR_getrusage, __NR_times, __NR_sysinfo, __NR_uname,
    __NR_getpriority, __NR_setpriority, __NR_sched_yield, __NR_sched_getaffinity, __NR_sched_setaffinity,
    __NR_sched_getparam, __NR_sched_setparam, __NR_sched_getscheduler, __NR_sched_setscheduler,
    __NR_sched_getattr, __NR_sched_setattr, __NR_sched_get_priority_max, __NR_sched_get_priority_min,
    __NR_sched_rr_get_interval, __NR_ioprio_get, __NR_ioprio_set, __NR_getcpu, kNrPidfdOpen,
    kNrPidfdSendSignal, __NR_seccomp, kNrLandlockCreateRuleset, kNrLandlockAddRule, kNrLandlockRestrictSelf,
    __NR_getrandom,
};

// Memory of the process itself.
constexpr uint32_t kMemoryCalls[] = {
    __NR_brk, __NR_mmap, __NR_munmap, __NR_mprotect, __NR_mremap, __NR_madvise, __NR_msync, __NR_mincore,
    __NR_mlock, __NR_munlock, __NR_mlockall, __NR_munlockall, __NR_mlock2, __NR_get_mempolicy,
    __NR_set_mempolicy, __NR_mbind, kNrSetMempolicyHomeNode, __NR_pkey_alloc, __NR_pkey_free,
    __NR_pkey_mprotect, __NR_membarrier, kNrMapShadowStack, kNrMseal, __NR_remap_file_pages,
    __NR_migrate_pages, __NR_move_pages,
};

// Clocks read, sleeps and timers.
constexpr uint32_t kTimeCalls[] = {
    __NR_clock_gettime, __NR_clock_getres, __NR_clock_nanosleep, __NR_gettimeofday, __NR_nanosleep,
    __NR_getitimer, __NR_setitimer, __NR_timer_create, __NR_timer_settime, __NR_timer_gettime,
    __NR_timer_getoverrun, __NR_timer_delete,
};

// Signals: handling them, and sending them (to whom is checked below).
constexpr uint32_t kSignalCalls[] = {
    __NR_rt_sigaction, __NR_rt_sigprocmask, __NR_rt_sigreturn, __NR_rt_sigpending, __NR_rt_sigtimedwait,
    __NR_rt_sigsuspend, __NR_sigaltstack, __NR_restart_syscall, __NR_kill, __NR_tkill, __NR_tgkill,
    __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo,
};

// Locks and waits between threads.
constexpr uint32_t kSyncCalls[] = {__NR_futex, kNrFutexWaitv, kNrFutexWake, kNrFutexWait, kNrFutexRequeue};

// Sockets (which ones open is checked below; what they reach is the
// network rule's).
constexpr uint32_t kNetworkCalls[] = {
    __NR_socket,  __NR_socketpair, __NR_bind,    __NR_listen,     __NR_accept,     __NR_accept4,
    __NR_connect, __NR_getsockname, __NR_getpeername, __NR_sendto, __NR_recvfrom, __NR_sendmsg,
    __NR_recvmsg, __NR_sendmmsg,   __NR_recvmmsg, __NR_shutdown,  __NR_setsockopt, __NR_getsockopt,
};

#if defined(__x86_64__)
// The older forms x86_64 keeps beside the generic ones (newer processors
// have only the *at forms above).
constexpr uint32_t kLegacyCalls[] = {
    __NR_open, __NR_creat, __NR_access, __NR_stat, __NR_lstat, __NR_getdents, __NR_mkdir, __NR_rmdir,
    __NR_unlink, __NR_rename, __NR_link, __NR_symlink, __NR_readlink, __NR_mknod, __NR_dup2, __NR_pipe,
    __NR_select, __NR_poll, __NR_epoll_create, __NR_epoll_wait, __NR_eventfd, __NR_signalfd,
    __NR_inotify_init, __NR_fork, __NR_vfork, __NR_getpgrp, __NR_arch_prctl, __NR_time, __NR_alarm,
    __NR_pause, __NR_get_thread_area, __NR_set_thread_area,
    // uretprobe (Linux 6.11): only the kernel's own return trampoline calls
    // it, and a process with a probe attached dies if it is refused.
    335,
};
constexpr uint32_t kLegacyMetadataCalls[] = {__NR_chmod, __NR_chown, __NR_lchown, __NR_utime, __NR_utimes,
                                             __NR_futimesat};
#endif

// Privileged calls: the machine's state (reboot, kexec, modules, swap,
// mounts and the root, clocks, host and domain name, the kernel log, quotas,
// process accounting), tracing and kernel programs (bpf, perf events),
// hardware ports, the kernel's keyrings, user-space page faults, joining a
// namespace, the security modules' settings, and handles that open any
// file by number. With no capability most fail anyway; the filter holds
// where the program runs as root.
constexpr uint32_t kPrivilegedCalls[] = {
    __NR_reboot, __NR_kexec_load, __NR_kexec_file_load, __NR_init_module, __NR_finit_module,
    __NR_delete_module, __NR_swapon, __NR_swapoff, __NR_mount, __NR_umount2, __NR_pivot_root, __NR_chroot,
    kNrFsopen, kNrFsconfig, kNrFsmount, kNrFspick, kNrMoveMount, kNrOpenTree, kNrMountSetattr, kNrOpenTreeAttr,
    kNrStatmount, kNrListmount, __NR_settimeofday, __NR_clock_settime, __NR_clock_adjtime, __NR_adjtimex,
    __NR_sethostname, __NR_setdomainname, __NR_syslog, __NR_quotactl, kNrQuotactlFd, __NR_acct, __NR_bpf,
    __NR_perf_event_open, __NR_add_key, __NR_request_key, __NR_keyctl, __NR_userfaultfd, __NR_setns,
    __NR_open_by_handle_at, __NR_vhangup, __NR_lookup_dcookie, kNrLsmSetSelfAttr,
#if defined(__NR_iopl)
    __NR_iopl, __NR_ioperm,
#endif
#if defined(__NR_uselib)
    __NR_uselib,
#endif
};

// System V IPC and POSIX message queues: in the machine's IPC namespace they
// reach the segments of every process of the user (the window's pixel
// buffers among them); a run has no use for them.
constexpr uint32_t kIpcCalls[] = {
    __NR_shmget,  __NR_shmat,   __NR_shmdt,  __NR_shmctl,  __NR_semget,       __NR_semop,
    __NR_semtimedop, __NR_semctl, __NR_msgget, __NR_msgsnd, __NR_msgrcv,       __NR_msgctl,
    __NR_mq_open, __NR_mq_unlink, __NR_mq_timedsend, __NR_mq_timedreceive, __NR_mq_notify, __NR_mq_getsetattr,
};

// Calls that act on another process and take it only as a pid descriptor
// or a pair, or read and write its memory: refused whole.
constexpr uint32_t kOtherProcessCalls[] = {
    __NR_ptrace, __NR_process_vm_readv, __NR_process_vm_writev, __NR_kcmp, kNrPidfdGetfd,
    kNrProcessMadvise, kNrProcessMrelease,
};

// Calls that act on the process their first argument names: allowed when
// it names the caller (0, or its own id), so limits, priorities, processor
// sets and memory placement of anything else, the run's supervisor and the
// program included, stay out of reach.
constexpr uint32_t kSelfOnlyCalls[] = {
    __NR_prlimit64,        __NR_sched_setaffinity, __NR_sched_setparam, __NR_sched_setscheduler,
    __NR_sched_setattr,    __NR_migrate_pages,     __NR_move_pages,
};

// Calls whose only budget is the machine's, shared by every user: the
// kernel's asynchronous I/O contexts (fs.aio-max-nr). A run that took them
// all would leave every other program's io_setup failing. Answered "not
// available", as a kernel without them answers; callers fall back to
// threads, as they do when io_uring is refused.
constexpr uint32_t kMachineBudgetCalls[] = {
    __NR_io_setup, __NR_io_destroy, __NR_io_submit, __NR_io_cancel, __NR_io_getevents, __NR_io_pgetevents,
};

// ioctl commands that change a file, or the file system it lies on, through
// a descriptor that may be open for reading only: a file's flags, its
// generation, project and extended flags, encryption policies and keys,
// fs-verity (which makes a file read-only for good), sharing extents with
// another file, subvolumes and snapshots (made in any folder the run can
// read). File systems add their own numbers for the same changes (ext4's
// generation setter is 'f' 4 beside the generic 'v' 2), so they are refused
// by family: within each type below, every command that takes data in, or
// none, is refused whatever its number, and only those that give data out
// pass. Refused in both modes: the run's own folders lose only `chattr`,
// which no program a run starts needs.
struct IoctlFamily {
  uint8_t type;
  bool every_direction;  // even its read commands change files
};
constexpr IoctlFamily kFileChangingIoctls[] = {
    {'f', false},   // the generic flags, ext2/3/4, fscrypt, fs-verity
    {'v', false},   // the generic generation
    {'X', false},   // XFS, and the generic extended flags
    {0x94, false},  // btrfs, and the generic clone and dedupe
    {0xbc, false},  // bcachefs subvolumes
    {'r', false},   // FAT attributes
    {0xf5, true},   // f2fs: compression and atomic writes through any descriptor
};
// Within those families, commands that pass although they take data in:
// queries that change nothing, extent maps (copy tools ask for them), and
// cloning, which the kernel allows only into a file open for writing.
constexpr uint32_t kIoctlQueries[] = {
    FS_IOC_FIEMAP, FS_IOC_GET_ENCRYPTION_POLICY_EX, FS_IOC_GET_ENCRYPTION_KEY_STATUS, FS_IOC_MEASURE_VERITY,
    FS_IOC_READ_VERITY_METADATA, FICLONE, FICLONERANGE,
};
// Outside the families, or numbered as if they only read: setting an
// encryption policy, and pushing input into a terminal the run was handed.
constexpr uint32_t kRefusedIoctls[] = {FS_IOC_SET_ENCRYPTION_POLICY, TIOCSTI};
// ioctl commands that name a process or group to send SIGIO or SIGURG to
// (as fcntl's F_SETOWN does); where signals are guarded they are refused,
// F_SETOWN going to the guard instead.
constexpr uint32_t kSignalOwnerIoctls[] = {FIOSETOWN, SIOCSPGRP};
constexpr uint32_t kSetOwner = 8;        // F_SETOWN
constexpr uint32_t kSetOwnerEx = 15;     // F_SETOWN_EX: its target hides in a structure

// New namespaces of any kind, by clone or unshare (CLONE_NEWTIME shares its
// bit with clone's exit signal, so it is looked for in unshare only).
constexpr uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                     CLONE_NEWPID | CLONE_NEWNET;
constexpr uint32_t kNewTimeNamespace = 0x00000080U;
constexpr uint32_t kPriorityOfUser = 2;  // PRIO_USER
constexpr uint32_t kIoPriorityOfUser = 3;  // IOPRIO_WHO_USER
constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;
constexpr uint32_t kSocketTypeMask = 0xf;  // the type without its flags

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kNotAvailable = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(ENOSYS) & SECCOMP_RET_DATA);
constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(EACCES) & SECCOMP_RET_DATA);
constexpr uint32_t kToSupervisor = SECCOMP_RET_USER_NOTIF;

// Builds the system-call filter: one answer per call number (kNotAvailable
// for every number never named), and for some numbers checks of their
// arguments that come first. The program is a binary search over ranges of
// numbers with one answer, so a call costs a handful of comparisons
// whatever the count of calls known; a number with checks is a range of its
// own whose leaf runs them, then gives the number's answer.
class FilterBuilder {
 public:
  // What a constant becomes in the child: the supervisor's id, its
  // negation (the group it leads), or the child's own id.
  enum class Slot : uint8_t { None, Supervisor, SupervisorGroup, Self };

  void answer(uint32_t number, uint32_t answer) { answers_[number] = answer; }
  template <size_t N>
  void answer_all(const uint32_t (&numbers)[N], uint32_t answer) {
    for (uint32_t number : numbers) answers_[number] = answer;
  }
  uint32_t answer_of(uint32_t number) const {
    auto found = answers_.find(number);
    return found == answers_.end() ? kNotAvailable : found->second;
  }

  // Refuses `number` when its argument `arg` has any of `bits`.
  void refuse_bits(uint32_t number, int arg, uint32_t bits) {
    Block& block = checks_[number];
    load_arg(block, arg);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // Answers `result` when argument `arg` equals one of `values` (a constant
  // the child fills in where `slots` says so).
  void answer_values(uint32_t number, int arg, const std::vector<uint32_t>& values, uint32_t result,
                     const std::vector<Slot>& slots = {}) {
    Block& block = checks_[number];
    load_arg(block, arg);
    const auto count = static_cast<uint8_t>(values.size());
    for (uint8_t i = 0; i < count; ++i) {
      const Slot slot = i < slots.size() ? slots[i] : Slot::None;
      block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<uint8_t>(count - i), 0), slot});
    }
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
  }

  // Answers `otherwise` (refuses, by default) for `number` unless argument
  // `arg` equals one of `values`.
  void allow_only_values(uint32_t number, int arg, const std::vector<uint32_t>& values,
                         const std::vector<Slot>& slots, uint32_t otherwise = kDeny) {
    Block& block = checks_[number];
    load_arg(block, arg);
    const auto count = static_cast<uint8_t>(values.size());
    for (uint8_t i = 0; i < count; ++i) {
      const Slot slot = i < slots.size() ? slots[i] : Slot::None;
      block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<uint8_t>(count - i), 0), slot});
    }
    block.push_back({BPF_STMT(BPF_RET | BPF_K, otherwise), Slot::None});
  }

  // Answers `result` for `number` when argument `arg`, masked with `mask`,
  // equals `value` (flags of which some must be set and others not).
  void answer_masked(uint32_t number, int arg, uint32_t mask, uint32_t value, uint32_t result) {
    Block& block = checks_[number];
    load_arg(block, arg);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
  }

  // As answer_masked, and only when argument `arg_equal` is `equal` (a
  // folder descriptor that is AT_FDCWD).
  void answer_masked_where(uint32_t number, int arg_equal, uint32_t equal, int arg, uint32_t mask, uint32_t value,
                           uint32_t result) {
    Block& block = checks_[number];
    load_arg(block, arg_equal);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, equal, 0, 4), Slot::None});
    load_arg(block, arg);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
  }

  // For a call that names a process by `who` and says by `which` what kind
  // of number it is: refuses a whole user's processes, lets the caller (0)
  // through, and answers `otherwise` for any other number.
  void own_process_or(uint32_t number, int which, uint32_t forbidden_which, int who, uint32_t otherwise) {
    Block& block = checks_[number];
    load_arg(block, which);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, forbidden_which, 0, 1), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
    load_arg(block, who);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, otherwise), Slot::None});
  }

  // Answers `result` when argument `arg` equals `value` and argument
  // `other` does not equal `except`.
  void answer_unless(uint32_t number, int arg, uint32_t value, int other, uint32_t except, uint32_t result) {
    Block& block = checks_[number];
    load_arg(block, arg);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 3), Slot::None});
    load_arg(block, other);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, except, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, result), Slot::None});
  }

  // ioctl(2): refuses every command of a family in `families` that takes
  // data in or none (or, for a family marked so, any command), except
  // `queries`; other types pass on to what follows.
  void refuse_ioctl_families(std::span<const IoctlFamily> families, std::span<const uint32_t> queries) {
    constexpr uint32_t kTypeShift = 8;  // _IOC_TYPESHIFT
    constexpr uint32_t kDirShift = 30;  // _IOC_DIRSHIFT
    constexpr uint32_t kReadOnly = 2;   // _IOC_READ alone
    const size_t q = queries.size();
    const size_t f = families.size();
    // Laid out as: the queries, the type, one test per family, then the
    // direction test, the refusal and the end (where what follows runs).
    const size_t direction = q + 4 + f;
    const size_t refuse = direction + 3;
    const size_t pass = refuse + 1;
    auto offset = [](size_t from, size_t to) { return static_cast<uint8_t>(to - from - 1); };
    Block& block = checks_[__NR_ioctl];
    const size_t base = block.size();
    load_arg(block, 1);
    for (size_t i = 0; i < q; ++i) {
      block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, queries[i], offset(1 + i, pass), 0), Slot::None});
    }
    block.push_back({BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kTypeShift), Slot::None});
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff), Slot::None});
    for (size_t i = 0; i < f; ++i) {
      const size_t at = q + 3 + i;
      const size_t target = families[i].every_direction ? refuse : direction;
      block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, families[i].type, offset(at, target), 0), Slot::None});
    }
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(pass - (q + 3 + f) - 1), 0, 0), Slot::None});
    load_arg(block, 1);
    block.push_back({BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kDirShift), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kReadOnly, offset(direction + 2, pass), 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
    assert(block.size() - base == pass);
  }

  // socket(2): internet stream sockets of protocol TCP pass (0 picks TCP
  // for a stream); every other family, type and protocol is refused, so no
  // kind of socket the kernel's TCP rules do not cover (MPTCP, SCTP) opens.
  void tcp_streams_only() {
    Block& block = checks_[__NR_socket];
    load_arg(block, 0);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 6), Slot::None});
    load_arg(block, 1);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 0, 3), Slot::None});
    load_arg(block, 2);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // socket(2): internet streams of protocol TCP as tcp_streams_only, and
  // Unix sockets of any type.
  void tcp_streams_or_unix() {
    Block& block = checks_[__NR_socket];
    load_arg(block, 0);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kAllow), Slot::None});
    tcp_streams_only();
  }

  // socket(2): Unix sockets that are connected before they send (streams
  // and sequenced packets): a datagram socket could send to any socket
  // file it can name.
  void unix_connected_only() {
    Block& block = checks_[__NR_socket];
    load_arg(block, 0);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4), Slot::None});
    load_arg(block, 1);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // socketpair(2): streams and sequenced packets only. A datagram socket of
  // a pair can still send to any socket file it names (the system log, the
  // journal), which without a root of the run's own nothing else governs.
  void connected_pairs_only() {
    Block& block = checks_[__NR_socketpair];
    load_arg(block, 1);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // socket(2): Unix sockets only, of any type.
  void unix_sockets_only() {
    Block& block = checks_[__NR_socket];
    load_arg(block, 0);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // socket(2): Unix stream sockets only.
  void unix_streams_only() {
    Block& block = checks_[__NR_socket];
    load_arg(block, 0);
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 3), Slot::None});
    load_arg(block, 1);
    block.push_back({BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask), Slot::None});
    block.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0), Slot::None});
    block.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
  }

  // The whole program; where the child must fill in a constant, the
  // instruction's index goes to the matching list.
  std::vector<sock_filter> finish(std::vector<size_t>& supervisor, std::vector<size_t>& supervisor_group,
                                  std::vector<size_t>& self) {
    Block program;
    program.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)), Slot::None});
    program.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0), Slot::None});
    program.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
    program.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), Slot::None});
#if defined(__x86_64__)
    // Calls through another convention (x32) are refused as a whole, since
    // their numbers differ.
    program.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1), Slot::None});
    program.push_back({BPF_STMT(BPF_RET | BPF_K, kDeny), Slot::None});
#endif
    const std::vector<Range> all = ranges();
    const Block tree = search(all, 0, all.size());
    program.insert(program.end(), tree.begin(), tree.end());
    std::vector<sock_filter> out;
    out.reserve(program.size());
    for (size_t i = 0; i < program.size(); ++i) {
      if (program[i].slot == Slot::Supervisor) supervisor.push_back(i);
      if (program[i].slot == Slot::SupervisorGroup) supervisor_group.push_back(i);
      if (program[i].slot == Slot::Self) self.push_back(i);
      out.push_back(program[i].instruction);
    }
    return out;
  }

 private:
  struct Instruction {
    sock_filter instruction;
    Slot slot;
  };
  using Block = std::vector<Instruction>;
  // Numbers from `first` up to the next range's first share `answer`, or
  // (`checked`) are one number whose checks run first.
  struct Range {
    uint32_t first;
    uint32_t answer;
    bool checked;
  };

  static void load_arg(Block& block, int arg) {
    // The low half of an argument: the whole of an int, a mode, a family or
    // an ioctl command.
    block.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                                                              static_cast<size_t>(arg) *
                                                                                  sizeof(uint64_t))),
                     Slot::None});
  }

  std::vector<Range> ranges() const {
    std::map<uint32_t, uint32_t> all = answers_;
    for (const auto& entry : checks_) all.emplace(entry.first, kAllow);
    std::vector<Range> out;
    // Neighbours with one answer and no checks make one range.
    auto push = [&out](uint32_t first, uint32_t answer, bool checked) {
      if (!out.empty() && !checked && !out.back().checked && out.back().answer == answer) return;
      out.push_back({first, answer, checked});
    };
    uint64_t next = 0;  // the first number not yet covered
    for (const auto& [number, answer] : all) {
      if (number > next) push(static_cast<uint32_t>(next), kNotAvailable, false);
      push(number, answer, checks_.contains(number));
      next = static_cast<uint64_t>(number) + 1;
    }
    if (next <= UINT32_MAX) push(static_cast<uint32_t>(next), kNotAvailable, false);
    return out;
  }

  // The search over ranges [begin, end): the accumulator holds the number.
  Block search(const std::vector<Range>& all, size_t begin, size_t end) const {
    if (end - begin == 1) {
      const Range& range = all[begin];
      Block leaf;
      if (range.checked) leaf = checks_.at(range.first);
      leaf.push_back({BPF_STMT(BPF_RET | BPF_K, range.answer), Slot::None});
      return leaf;
    }
    const size_t middle = begin + (end - begin) / 2;
    Block below = search(all, begin, middle);
    Block above = search(all, middle, end);
    Block node;
    if (below.size() <= 255) {
      node.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, all[middle].first, static_cast<uint8_t>(below.size()), 0),
                      Slot::None});
    } else {
      node.push_back({BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, all[middle].first, 0, 1), Slot::None});
      node.push_back({BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(below.size()), 0, 0), Slot::None});
    }
    node.insert(node.end(), below.begin(), below.end());
    node.insert(node.end(), above.begin(), above.end());
    return node;
  }

  std::map<uint32_t, uint32_t> answers_;
  std::map<uint32_t, Block> checks_;
};

// Calls that set the limits, priority, processors or memory placement of
// the process they name: a run's processes name each other (a pool's
// workers, a thread pinning itself by its id), never a process outside.
// In namespaces nothing else can be named but the run's first process
// (process 1, ours, which only waits), refused. Without them the caller
// itself passes here and any other number goes to the supervisor
// (metadata_guard.h), which lets the call on for the run's own processes.
void add_own_process_checks(FilterBuilder& filter, bool namespaces, bool guard) {
  using Slot = FilterBuilder::Slot;
  const uint32_t other = namespaces ? kAllow : guard ? kToSupervisor : kDeny;
  constexpr uint32_t kFirstProcess = 1;
  for (uint32_t call : kSelfOnlyCalls) {
    if (namespaces) {
      filter.answer_values(call, 0, {kFirstProcess}, kDeny);
    } else {
      filter.allow_only_values(call, 0, {0, 0}, {Slot::None, Slot::Self}, other);
    }
  }
  for (uint32_t call : {static_cast<uint32_t>(__NR_setpriority), static_cast<uint32_t>(__NR_ioprio_set)}) {
    if (namespaces) filter.answer_values(call, 1, {kFirstProcess}, kDeny);
  }
  filter.own_process_or(__NR_setpriority, 0, kPriorityOfUser, 1, other);
  filter.own_process_or(__NR_ioprio_set, 0, kIoPriorityOfUser, 1, other);
}

// Which sockets a run opens. Unix sockets between a run's own processes
// (process pools, language servers) in every kind of run: in namespaces
// its root and network namespace hold only the run's; without them the
// socket files it connects to are checked by its supervisor
// (run_local_ipc.h), which a run that may use the network cannot have
// (it cannot tell a TCP connect from a Unix one before the kernel reads
// the address again), so such a run gets TCP alone there.
void add_socket_checks(FilterBuilder& filter, Network network, bool own_root, bool guard) {
  if (!own_root && (network == Network::None || network == Network::Tcp)) filter.connected_pairs_only();
  switch (network) {
    case Network::Tcp:
      if (own_root) {
        filter.tcp_streams_or_unix();
      } else {
        filter.tcp_streams_only();
      }
      return;
    case Network::LocalSockets:
      filter.unix_sockets_only();
      return;
    case Network::ListeningUnixStreams:
      filter.unix_streams_only();
      filter.answer(__NR_connect, kDeny);
      return;
    case Network::None:
      if (own_root) {
        filter.unix_sockets_only();
      } else if (guard) {
        filter.unix_connected_only();
        uint32_t calls[8];
        const size_t count = run_local_ipc::socket_calls(calls, std::size(calls));
        for (size_t i = 0; i < count; ++i) filter.answer(calls[i], kToSupervisor);
      } else {
        filter.answer(__NR_socket, kDeny);
      }
      return;
  }
}

// Without a root of its own, opens that create a file exclusively or
// refuse a final link, as shm_open and sem_open make their files (by an
// absolute path, so from the working folder's descriptor), every link and
// unlink by path, and unlinkat from the working folder, go to the
// supervisor, which serves a run's own /dev/shm files and lets the rest go
// on to the kernel (run_local_ipc.h). An unlinkat relative to a folder
// descriptor (rm -r) goes straight on: /dev/shm is never granted.
void route_shared_memory(FilterBuilder& filter) {
  constexpr uint32_t kExclusive = O_CREAT | O_EXCL;
  constexpr uint32_t kNoFollow = O_NOFOLLOW | O_DIRECTORY;
  constexpr auto kWorkingFolder = static_cast<uint32_t>(AT_FDCWD);
  filter.answer_masked_where(__NR_openat, 0, kWorkingFolder, 2, kExclusive, kExclusive, kToSupervisor);
  filter.answer_masked_where(__NR_openat, 0, kWorkingFolder, 2, kNoFollow, O_NOFOLLOW, kToSupervisor);
  filter.answer_values(__NR_unlinkat, 0, {kWorkingFolder}, kToSupervisor);
#if defined(__NR_open)
  filter.answer_masked(__NR_open, 1, kExclusive, kExclusive, kToSupervisor);
  filter.answer_masked(__NR_open, 1, kNoFollow, O_NOFOLLOW, kToSupervisor);
#endif
  uint32_t calls[8];
  const size_t count = run_local_ipc::shared_memory_calls(calls, std::size(calls));
  for (size_t i = 0; i < count; ++i) {
    if (calls[i] == __NR_openat || calls[i] == __NR_unlinkat) continue;
#if defined(__NR_open)
    if (calls[i] == __NR_open) continue;
#endif
    filter.answer(calls[i], kToSupervisor);
  }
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

// What to make readable for a program outside the system folders: the
// folder above its "bin" (its installation), else its own folder, else the
// file alone; never a folder that holds the home folder, the temporary
// folder or a closed one.
std::optional<fs::path> program_grant(const fs::path& program, const std::vector<fs::path>& system,
                                      const std::vector<fs::path>& closed) {
  fs::path file = resolved(program);
  if (inside_any(file, system)) return std::nullopt;
  std::vector<fs::path> shielded = closed;
  if (auto home = dirs::home_dir()) shielded.push_back(resolved(*home));
  // Nor the shared temporary folder: other runs' folders lie there.
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (!error) shielded.push_back(resolved(temp));
  shielded.push_back("/tmp");
  for (const fs::path& candidate : {file.parent_path().parent_path(), file.parent_path(), file}) {
    if (candidate.empty() || candidate == candidate.root_path()) continue;
    if (!holds_any(candidate, shielded)) return candidate;
  }
  return std::nullopt;
}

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

// What a writable folder grants: everything the kernel's ABI handles but
// making device nodes.
constexpr uint64_t writable_rights(uint64_t handled) { return handled & ~(kMakeChar | kMakeBlock); }

bool add_path_rule(int ruleset_fd, int target, uint64_t rights) noexcept {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target;
  return ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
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

bool tcp_ports_enforced() { return available() && landlock_abi() >= kNetworkAbi; }

bool namespaces_available() {
  if (namespaces_override.load() == 0) return false;
  return run_namespaces::probe().available;
}

void set_namespaces_for_testing(std::optional<bool> enabled) {
  namespaces_override.store(enabled ? (*enabled ? 1 : 0) : -1);
}

bool readable_in_every_run(const fs::path& path) {
  for (const char* folder : kSystemFolders) {
    if (paths::contains(resolved(folder), path)) return true;
  }
  const fs::path etc = resolved("/etc");
  if (!paths::contains(etc, path)) return false;
  const fs::path below = path.lexically_relative(etc);
  return below != "." && etc_reach::readable_whole(below.string());
}

bool passes_into_runs(std::string_view name) {
  for (std::string_view allowed : {"PATH", "LANG", "LANGUAGE", "TZ", "TERM", "USER", "LOGNAME"}) {
    if (name == allowed) return true;
  }
  for (std::string_view allowed : kCertificateVariables) {
    if (name == allowed) return true;
  }
  return name.starts_with("LC_");
}

bool Ruleset::passes_into_run(std::string_view name) const { return passes_into_runs(name); }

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
  } else if (!run_namespaces::probe().available) {
    missing.push_back(run_namespaces::probe().missing);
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
  // Before ABI 3 Landlock refuses every rename and link across folders
  // (before ABI 2) and truncation by path where it governs files at all,
  // which a root of the run's own already bounds: there it governs none,
  // and the root alone holds the files (run_root.h). The run's /proc must
  // then be its own, which its start checks.
  ruleset.handled_fs_ = own_root && abi < 3 ? 0 : handled_rights(abi);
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

  std::vector<fs::path> system;
  for (const char* folder : kSystemFolders) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    system.push_back(path);
  }
  for (const char* folder : kSystemFolders) {
    fs::path path = resolved(folder);
    if (holds_any(path, closed)) continue;
    // A system folder that is a link (/bin -> usr/bin where /usr is merged)
    // is the same link in the run's root, and what it leads to is bound
    // unless another system folder holds it already.
    std::error_code error;
    const bool link = fs::is_symlink(folder, error);
    bool held_elsewhere = false;
    for (const auto& other : system) held_elsewhere |= other != path && paths::contains(other, path);
    TRY(grant(path, kReadRights, false, link && held_elsewhere ? Bound::No : Bound::ReadOnly));
    if (link && own_root) {
      const fs::path text = fs::read_symlink(folder, error);
      if (!error) ruleset.link_texts_.insert(ruleset.link_texts_.end(), {folder, text.string()});
    }
  }
  // The system's configuration as the user reads it, less its secrets
  // (etc_reach.h): in a root of its own /etc is bound whole with the
  // secrets covered; without one each other entry is granted by itself,
  // in the child (the ruleset holds no descriptor of them).
  ruleset.etc_ = etc_reach::current();
  if (own_root) {
    if (!holds_any("/etc", closed)) {
      TRY(grant("/etc", kReadRights, false, Bound::ReadOnly));
      for (const auto& secret : ruleset.etc_->secrets) ruleset.covered_.push_back(secret.c_str());
    }
    for (const auto& target : ruleset.etc_->link_targets) {
      if (!holds_any(target, closed)) TRY(grant(target, kReadRights, false, Bound::ReadOnly));
    }
  } else {
    for (const auto& entry : ruleset.etc_->granted) {
      if (!holds_any(entry.path, closed)) ruleset.etc_rules_.push_back({entry.path.c_str(), entry.directory});
    }
  }
  for (const char* folder : kSystemDataFolders) {
    const fs::path path = resolved(folder);
    if (!holds_any(path, closed)) TRY(grant(path, kReadRights & ~kExecute, false, Bound::ReadOnly));
  }
  for (const char* entry : kSysEntries) TRY(grant(entry, kProcRights, false, Bound::ReadOnly));
  for (const char* device : kDevices) {
    TRY(grant(device, kReadFile | kWriteFile | kTruncate | kIoctlDev, false, Bound::Device));
  }
  for (const auto& program : rules.programs) {
    if (auto path = program_grant(program, system, closed)) TRY(grant(*path, kReadRights, false, Bound::ReadOnly));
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
    std::vector<fs::path> kept;
    for (const auto& entry : rules.read_only_within) {
      const fs::path normal = entry.lexically_normal();
      if (normal != path && paths::contains(path, normal)) kept.push_back(normal);
    }
    // One inside another is kept with it; its own binds would put writable
    // folders back over the outer one.
    const std::vector<fs::path> all_kept = kept;
    std::erase_if(kept, [&all_kept](const fs::path& inner) {
      return std::any_of(all_kept.begin(), all_kept.end(),
                         [&inner](const fs::path& outer) { return outer != inner && paths::contains(outer, inner); });
    });
    // A name that is not there yet cannot be bound over; the kernel's file
    // rules keep it from being made instead.
    std::vector<fs::path> missing;
    for (const auto& entry : kept) {
      struct stat there {};
      if (::lstat(entry.c_str(), &there) != 0 && errno == ENOENT) missing.push_back(entry);
    }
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

  using Slot = FilterBuilder::Slot;
  FilterBuilder filter;
  for (const auto& group : {std::span<const uint32_t>(kBasicIoCalls), std::span<const uint32_t>(kFileCalls),
                            std::span<const uint32_t>(kMetadataCalls), std::span<const uint32_t>(kProcessCalls),
                            std::span<const uint32_t>(kMemoryCalls), std::span<const uint32_t>(kTimeCalls),
                            std::span<const uint32_t>(kSignalCalls), std::span<const uint32_t>(kSyncCalls),
                            std::span<const uint32_t>(kNetworkCalls)}) {
    for (uint32_t call : group) filter.answer(call, kAllow);
  }
#if defined(__x86_64__)
  filter.answer_all(kLegacyCalls, kAllow);
  filter.answer_all(kLegacyMetadataCalls, kAllow);
#endif
  filter.answer_all(kPrivilegedCalls, kDeny);
  filter.answer_all(kIpcCalls, kDeny);
  filter.answer_all(kOtherProcessCalls, kDeny);
  // Their flags hide in structures the filter cannot read; callers fall
  // back to clone, openat and the attribute ioctls (refused below) when
  // told the calls do not exist. io_uring would carry calls past the filter.
  filter.answer(kNrClone3, kNotAvailable);
  filter.answer(kNrOpenat2, kNotAvailable);
  filter.answer(kNrFileSetattr, kNotAvailable);
  filter.answer(kNrIoUringSetup, kDeny);
  filter.answer(kNrIoUringEnter, kDeny);
  filter.answer(kNrIoUringRegister, kDeny);
  filter.answer_all(kMachineBudgetCalls, kNotAvailable);
  if (abi < 3 && !own_root) filter.answer(__NR_truncate, kDeny);

  ruleset.guard_ = !ruleset.namespaces_ && metadata_guard::available();
  add_own_process_checks(filter, ruleset.namespaces_, ruleset.guard_);
  filter.refuse_bits(__NR_clone, 0, kNamespaceFlags);
  filter.refuse_bits(__NR_unshare, 0, kNamespaceFlags | kNewTimeNamespace);
  filter.answer_values(__NR_ioctl, 1, std::vector<uint32_t>(std::begin(kRefusedIoctls), std::end(kRefusedIoctls)),
                       kDeny);
  filter.refuse_ioctl_families(kFileChangingIoctls, kIoctlQueries);
  add_socket_checks(filter, rules.network, own_root, ruleset.guard_);
  // Without a root of its own, the whole machine's tree is in reach of
  // calls that change a file without opening it: each goes to the run's
  // supervisor, which carries out only those on the run's writable
  // folders, or is refused where no supervisor can be asked. (Set-id bits
  // are refused first, by the checks below.)
  if (!ruleset.namespaces_) {
    uint32_t calls[32];
    const size_t guarded = metadata_guard::guarded_calls(calls, std::size(calls));
    for (size_t i = 0; i < guarded; ++i) filter.answer(calls[i], ruleset.guard_ ? kToSupervisor : kDeny);
    const size_t missing = metadata_guard::unavailable_calls(calls, std::size(calls));
    for (size_t i = 0; i < missing; ++i) filter.answer(calls[i], kNotAvailable);
  }
  // Without a user namespace of its own, the run's inotify instances and
  // watches are held to its share by its supervisor (run_shares.h).
  if (!ruleset.namespaces_ && ruleset.guard_) {
    uint32_t counted[8];
    const size_t count = run_shares::counted_calls(counted, std::size(counted));
    for (size_t i = 0; i < count; ++i) filter.answer(counted[i], kToSupervisor);
  }
  // No set-user-id or set-group-id file, whoever the child runs as: a
  // program the child leaves in the workspace must not carry its rights.
  filter.refuse_bits(__NR_fchmod, 1, kSetIdBits);
  filter.refuse_bits(__NR_fchmodat, 2, kSetIdBits);
  filter.refuse_bits(kNrFchmodat2, 2, kSetIdBits);
  filter.refuse_bits(__NR_openat, 3, kSetIdBits);
  filter.refuse_bits(__NR_mknodat, 2, kSetIdBits);
#if defined(__NR_chmod)
  filter.refuse_bits(__NR_chmod, 1, kSetIdBits);
  filter.refuse_bits(__NR_open, 2, kSetIdBits);
  filter.refuse_bits(__NR_creat, 1, kSetIdBits);
  filter.refuse_bits(__NR_mknod, 1, kSetIdBits);
#endif
  if (ruleset.guard_) route_shared_memory(filter);
  // The supervisor must outlive the child to stop what the child leaves
  // behind: no signal to it or to the group it leads, and none to every
  // process at once. Its id is known only in the child.
  filter.answer_values(__NR_kill, 0, {0, 0, 0xffffffffU}, kDeny, {Slot::Supervisor, Slot::SupervisorGroup});
  for (uint32_t call : {static_cast<uint32_t>(__NR_tkill), static_cast<uint32_t>(__NR_tgkill), kNrPidfdOpen,
                        static_cast<uint32_t>(__NR_rt_sigqueueinfo), static_cast<uint32_t>(__NR_rt_tgsigqueueinfo)}) {
    filter.answer_values(call, 0, {0}, kDeny, {Slot::Supervisor});
  }
  // Signals to anything else outside the run: in namespaces nothing outside
  // can be named, and Landlock's signal scope refuses them where the kernel
  // has it. Without either, every call that names a process goes to the
  // supervisor, which lets it through only when that process is one of the
  // run's (metadata_guard.h); the run's own process group (kill 0) is the
  // run's, since its first process leads a session of its own. Calls that
  // name a process for SIGIO hide it in a structure or memory: refused.
  if (!ruleset.namespaces_ && (ruleset.scoped_ & kScopeSignal) == 0) {
    const uint32_t checked = ruleset.guard_ ? kToSupervisor : kDeny;
    filter.answer_values(__NR_kill, 0, {0}, kAllow);
    for (uint32_t call : {static_cast<uint32_t>(__NR_kill), static_cast<uint32_t>(__NR_tkill),
                          static_cast<uint32_t>(__NR_tgkill), kNrPidfdOpen,
                          static_cast<uint32_t>(__NR_rt_sigqueueinfo),
                          static_cast<uint32_t>(__NR_rt_tgsigqueueinfo)}) {
      filter.answer(call, checked);
    }
    filter.answer_values(__NR_fcntl, 1, {kSetOwnerEx}, kDeny);
    filter.answer_unless(__NR_fcntl, 1, kSetOwner, 2, 0, checked);
    filter.answer_values(__NR_ioctl, 1, std::vector<uint32_t>(std::begin(kSignalOwnerIoctls),
                                                              std::end(kSignalOwnerIoctls)),
                         kDeny);
  }
  ruleset.filter_ = filter.finish(ruleset.supervisor_slots_, ruleset.supervisor_group_slots_, ruleset.self_slots_);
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

namespace {

// Opens `name` in the folder `folder` without following a link; -1 when it
// is gone or is a link.
int open_entry(int folder, const char* name, struct stat& info) {
  const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || S_ISLNK(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the link `name` in the folder `folder` itself; -1 when it is no
// link (any more).
int open_link(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISLNK(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool holds_strictly(const fs::path& folder, const std::vector<fs::path>& kept) {
  for (const auto& path : kept) {
    if (path != folder && paths::contains(folder, path)) return true;
  }
  return false;
}

}  // namespace

Status Ruleset::keep_in_root(int folder, const fs::path& path, const std::vector<fs::path>& kept,
                             std::vector<PendingBind>& pending) {
  for (const auto& target : kept) {
    // Walked from the held folder, never following a link, so a name swapped
    // for a link meanwhile binds nothing from elsewhere.
    std::vector<std::string> names;
    for (const auto& part : target.lexically_relative(path)) names.push_back(part.string());
    if (names.empty()) continue;
    int current = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    if (current < 0) return oserr::error(errno);
    bool owned = false;  // whether `current` went into paths_
    fs::path place = path;
    // A kept path that is gone or lies below a file has nothing to keep
    // (a name that is not there is kept from being made by the file
    // rules); one that is a link is bound over itself, a link on a link,
    // so that it cannot be removed, renamed over or pointed elsewhere.
    for (size_t i = 0; i < names.size(); ++i) {
      struct stat info {};
      const bool last = i + 1 == names.size();
      const int next = open_entry(current, names[i].c_str(), info);
      const int link = next < 0 && last ? open_link(current, names[i].c_str()) : -1;
      if (!owned) ::close(current);
      if (link >= 0) {
        // No file rule: a link grants nothing, and Landlock takes none.
        paths_.push_back({link, 0, false});
        pending.push_back({link, (place / names[i]).string(), false, false, false, true});
      }
      if (next < 0) break;
      place /= names[i];
      if (!last && !S_ISDIR(info.st_mode)) {
        ::close(next);
        break;
      }
      if (last) {
        paths_.push_back({next, kReadRights & handled_fs_ & (S_ISDIR(info.st_mode) ? ~0ULL : kFileRights), false});
        pending.push_back({next, place.string(), false, S_ISDIR(info.st_mode), false});
      } else {
        // A mount of its own cannot be renamed or removed: nothing else can
        // take its name while the run lasts. Its file rights are the
        // writable folder's (or what granting around a name not there yet
        // left it): a rule here would only add to them.
        paths_.push_back({next, 0, false});
        pending.push_back({next, place.string(), true, true, false});
      }
      current = next;
      owned = true;
    }
  }
  return {};
}

// Reading only: every other right would reach the kept paths beneath.
// Moving a file between two folders granted one by one needs nothing of
// their common folder (the kernel asks it of the folders on either side).
uint64_t Ruleset::around_rights() const { return kReadRights & handled_fs_; }

Status Ruleset::grant_around(int folder, const fs::path& path, const std::vector<fs::path>& kept,
                             uint64_t write_rights) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail("cannot list " + paths::display(path) + " for the confinement: " + oserr::text(errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listing);
    return fail("cannot list " + paths::display(path) + " for the confinement: " + oserr::text(code));
  }
  Status result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = path / std::string(name);
    if (std::find(kept.begin(), kept.end(), child) != kept.end()) continue;  // read beneath `folder`, no more
    struct stat info {};
    const int fd = open_entry(folder, entry->d_name, info);
    if (fd < 0) continue;  // a link changes nothing by itself; it leads where its target's rules say
    if (paths_.size() >= kMaxPathRules) {
      ::close(fd);
      ++left_read_only_;
      continue;
    }
    if (S_ISDIR(info.st_mode) && holds_strictly(child, kept)) {
      paths_.push_back({fd, around_rights(), false});
      result = grant_around(fd, child, kept, write_rights);
      if (!result.ok()) break;
      continue;
    }
    paths_.push_back({fd, S_ISDIR(info.st_mode) ? write_rights : write_rights & kFileRights, false});
  }
  ::closedir(dir);
  return result;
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
  return finish_confining(program, guard_socket);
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
  // /etc entry by entry (etc_reach.h): opened by path, following a link
  // to what it leads to.
  for (const EtcRule& entry : etc_rules_) {
    const int fd = ::open(entry.path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    const uint64_t rights = kReadRights & handled_fs_ & (entry.directory ? ~0ULL : kFileRights);
    // A folder that became a file since the plan was made.
    const bool added = add_path_rule(ruleset_fd, fd, rights) ||
                       (errno == EINVAL && add_path_rule(ruleset_fd, fd, rights & kFileRights));
    const int code = errno;
    ::close(fd);
    if (!added) return code;
  }
  return 0;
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
