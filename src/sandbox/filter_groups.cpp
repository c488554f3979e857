#include "sandbox/filter_groups.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdint>
#include <iterator>
#include <span>

#include "sandbox/filter_builder.h"
#include "sandbox/metadata_guard.h"
#include "sandbox/run_local_ipc.h"
#include "sandbox/run_shares.h"

namespace confinement {

namespace {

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
// A pipe's size when made, and the answer to growing one past it.
constexpr uint32_t kPipeBytes = 65536;
constexpr uint32_t kPermissionRefused = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(EPERM) & SECCOMP_RET_DATA);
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
// (process pools, language servers) in every kind of run, but only those:
// a socket file another program listens on may lie in the workspace (a
// development database's, a process manager's), and a connect to it works
// across mount and network namespaces. So every Unix connect goes to the
// supervisor (run_local_ipc.h), which connects only to a socket file in
// one of the run's own folders without namespaces, and in them only to one
// a socket of the run's own network namespace listens on; datagram sockets
// (which send to any socket file they name) do not open. Without
// namespaces a run that may use the network cannot have them (the
// supervisor cannot tell its TCP connects from Unix ones before the kernel
// reads the address again), so such a run gets TCP alone there; in its own
// network namespace a TCP connect is let on, the proxy being the only way
// out.
void add_socket_checks(FilterBuilder& filter, Network network, bool own_root, bool guard) {
  // What a program asks of its own machine: its interfaces. In a network
  // namespace of the run's own they are its own (loopback alone without a
  // network); without one the machine's, which the user sees anyway.
  filter.route_table_reads();
  if (network == Network::None || network == Network::Tcp) filter.connected_pairs_only();
  auto connects_to_supervisor = [&filter] {
    uint32_t calls[8];
    const size_t count = run_local_ipc::socket_calls(calls, std::size(calls));
    for (size_t i = 0; i < count; ++i) filter.answer(calls[i], kToSupervisor);
  };
  switch (network) {
    case Network::Tcp:
      if (own_root && guard) {
        filter.tcp_streams_or_unix_connected();
        connects_to_supervisor();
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
      if (guard) {
        filter.unix_connected_only();
        connects_to_supervisor();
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

}  // namespace

std::vector<sock_filter> build_filter(const FilterPlan& plan, std::vector<size_t>& supervisor,
                                      std::vector<size_t>& supervisor_group, std::vector<size_t>& self) {
  const bool namespaces = plan.namespaces;
  const bool own_root = plan.namespaces;
  const bool guard = plan.guard;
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
  // In the run's own PID namespace ptrace can name only the run's
  // processes, and the kernel lets a process with no capability attach
  // only to a dumpable one of its own user (the run's first process,
  // sharing the non-dumpable supervisor's memory, is not) and, under
  // Landlock, only inside its domain: a leak checker that stops its own
  // threads (LeakSanitizer) and a debugger on the run's own program work
  // there.
  if (namespaces) filter.answer(__NR_ptrace, kAllow);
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
  if (plan.abi < 3 && !own_root) filter.answer(__NR_truncate, kDeny);

  add_own_process_checks(filter, namespaces, guard);
  filter.refuse_bits(__NR_clone, 0, kNamespaceFlags);
  filter.refuse_bits(__NR_unshare, 0, kNamespaceFlags | kNewTimeNamespace);
  filter.answer_values(__NR_ioctl, 1, std::vector<uint32_t>(std::begin(kRefusedIoctls), std::end(kRefusedIoctls)),
                       kDeny);
  filter.refuse_ioctl_families(kFileChangingIoctls, kIoctlQueries);
  add_socket_checks(filter, plan.network, own_root, guard);
  // Without a root of its own, the whole machine's tree is in reach of
  // calls that change a file without opening it: each goes to the run's
  // supervisor, which carries out only those on the run's writable
  // folders, or is refused where no supervisor can be asked. (Set-id bits
  // are refused first, by the checks below.)
  if (!namespaces) {
    uint32_t calls[32];
    const size_t guarded = metadata_guard::guarded_calls(calls, std::size(calls));
    for (size_t i = 0; i < guarded; ++i) filter.answer(calls[i], guard ? kToSupervisor : kDeny);
    const size_t missing = metadata_guard::unavailable_calls(calls, std::size(calls));
    for (size_t i = 0; i < missing; ++i) filter.answer(calls[i], kNotAvailable);
  }
  // Without a user namespace of its own, the run's inotify instances and
  // watches are held to its share by its supervisor (run_shares.h).
  if (!namespaces && guard) {
    uint32_t counted[8];
    const size_t count = run_shares::counted_calls(counted, std::size(counted));
    for (size_t i = 0; i < count; ++i) filter.answer(counted[i], kToSupervisor);
  }
  // A pipe grows past its first 64 KiB from the user's pipe budget, which
  // the kernel keeps for all of the user's programs: a run's pipes stay at
  // that size (EPERM, as the kernel answers past the budget). How many it
  // holds is counted by its supervisor.
  filter.answer_above(__NR_fcntl, 1, F_SETPIPE_SZ, 2, kPipeBytes, kPermissionRefused);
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
  if (guard && !namespaces) route_shared_memory(filter);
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
  if (!namespaces && !plan.signal_scope) {
    const uint32_t checked = guard ? kToSupervisor : kDeny;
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
  return filter.finish(supervisor, supervisor_group, self);
}

}  // namespace confinement
