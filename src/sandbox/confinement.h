// Kernel confinement for children that run what a model or a downloaded
// package chose (the restricted shell's programs, script skills, document
// converters). Argument checks decide what we start; this decides what the
// started program can reach, whatever its arguments turn out to mean. A
// confined run is a sandbox, layered the way established sandboxes build
// one, each layer holding where another has a gap:
//
//   - namespaces, where the kernel gives them to an unprivileged user: the
//     run gets a user namespace of its own (the user mapped to itself), a
//     PID namespace (no process outside the run can even be named, and the
//     run ends whole when its first process ends), an IPC namespace (no
//     System V segment or queue of the machine), a UTS namespace, a network
//     namespace (empty, or for a run that may use the network one whose
//     only way out is the run's checking proxy, bridged in as a listening
//     socket at 127.0.0.1:kNamespaceProxyPort) and a mount namespace whose
//     root is built for the run from these rules (run_root.h): what it was
//     not given does not exist inside, and what it may only read is mounted
//     read-only, so no change of mode, owner, attributes or times reaches
//     it either. Where they are refused (a distribution's policy, a chroot)
//     the layers below hold on their own (run_supervisor.h starts the run
//     either way), and the run's supervisor makes those changes itself, on
//     the run's writable folders only (metadata_guard.h).
//   - no capabilities: every set emptied before exec, securebits locked,
//     whoever the program runs as (it may run as root).
//   - files: Landlock. Everything the kernel's ABI can name is denied unless
//     a rule grants it: read and execute beneath the system folders programs
//     need (/usr, /lib*, /opt) and the data the system generates for them
//     (TeX's formats, fontconfig's cache), /etc as the user reads it less
//     the secrets kept there (etc_reach.h: password hashes, sudo's rules,
//     private keys, stored network credentials), the global /proc files
//     tools ask for and the child's own /proc entry (never another
//     process's: environments and memory maps hold secrets; in a root of
//     its own, the run's /proc holds only its processes, and each reads its
//     own), a few harmless devices and the caller's readable folders; read,
//     write, create and remove beneath the caller's writable folders. Where
//     a root of the run's own holds the files and the kernel's Landlock is
//     older than ABI 3 (which cannot allow a rename across folders or a
//     truncation by path while it governs files at all), Landlock governs
//     no files and the root alone does. A readable
//     folder that holds a closed one (the data folder) is left out rather
//     than opened with it. Where the kernel has Landlock TCP rules, a run
//     that may use the network connects only to its proxy's port.
//   - no new privileges (set-user-id programs run without them), and on
//     kernels that know scopes, no signals or abstract sockets to anything
//     outside the confinement.
//   - a system-call filter that allows the calls it knows, in groups as
//     container runtimes and service managers define them (the filter's
//     groups, filter_groups.h), and answers ENOSYS for every other
//     number, so a call the kernel adds later does nothing. Within what it
//     allows it refuses privileged calls, System V IPC and message queues,
//     calls that act on another process (limits, priorities, processors
//     and memory placement allowed on the run's own processes only: in
//     namespaces nothing else can be named, without them the supervisor
//     checks each number but the caller's own), namespace creation,
//     io_uring (it would bypass the filter), the kernel's asynchronous I/O
//     (its contexts are the machine's, shared by every user: "not
//     available"), set-id bits, the file systems' ioctls that take data in
//     (a file's flags, generation, attributes, subvolumes: by family,
//     through a descriptor that may be open to read only), signals to the
//     run's supervisor, and sockets: Unix sockets between the run's own
//     processes (without namespaces, connected ones whose connects the
//     supervisor makes to the run's own socket files, run_local_ipc.h),
//     for a run that may use the network internet streams with protocol TCP
//     (with Unix sockets in namespaces only), or for a program that dies
//     without a socket of its own, Unix streams that can listen but never
//     connect. Without namespaces, a run's POSIX shared memory and
//     semaphores are its own files in /dev/shm, made and opened by the
//     supervisor (run_local_ipc.h); on kernels with no Landlock signal
//     scope, calls that name a process to signal go to the run's
//     supervisor, which lets through only those aimed at the run's own
//     processes (metadata_guard.h).
//
// The child's own /proc entry can only be named once the child exists, so
// the ruleset is laid in the child itself between fork and exec, from
// descriptors opened beforehand (run_supervisor.h starts it).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "sandbox/etc_reach.h"
#include "sandbox/run_root.h"
#include "sandbox/user_programs.h"

namespace confinement {

/// The oldest Landlock ABI the rules can be expressed in (ABI 1 cannot
/// rename across folders at all, which costs nothing here).
inline constexpr int kMinimumAbi = 1;
/// The first ABI with TCP bind and connect rules.
inline constexpr int kNetworkAbi = 4;

/// Folders and files one ruleset may name (the system's own included).
inline constexpr size_t kMaxPathRules = 224;
/// Processes one confined run may have at once, its first child included.
inline constexpr size_t kMaxProcesses = 128;
/// Tasks (processes and their threads) one confined run may have at once.
/// Node and the JVM start a dozen threads or more each; a run past this is
/// making threads without bound, which root's processes may do unhindered
/// by any per-user limit.
inline constexpr size_t kMaxTasks = 1024;
/// Writable memory of each process of a run (RLIMIT_DATA: its heap and
/// private writable mappings). Node and Python start in far less; a runaway
/// allocation stops here instead of at the machine's end. Not the address
/// space: engines reserve far more of it than they use (V8 reserves over
/// 8 GiB of inaccessible guard pages for any WebAssembly memory, and Node's
/// own HTTP parser is WebAssembly).
inline constexpr uint64_t kMaxDataBytes = 4ULL << 30;
/// The largest file a process of a run may write: a bound on a runaway
/// writer, far past what media and archive work writes (an hour of video,
/// a disk image); the disk's own end is watched apart (disk_reserve.h). A
/// run that passes it is told so.
inline constexpr uint64_t kMaxFileBytes = 64ULL << 30;
/// Memory of a whole run, however it is held (shared mappings, memory files
/// never mapped, tmpfs files included), where the machine counts it
/// (run_cgroup.h); never more than half of the machine's.
inline constexpr uint64_t kMaxRunMemoryBytes = 4ULL << 30;
/// Bytes a run's sockets may hold in the kernel at once: queued on Unix
/// sockets and on its TCP connections (its proxy's ends included), which
/// no process limit sees and a group counts only in part
/// (socket_memory.h). Programs queue a few MiB at most.
inline constexpr uint64_t kMaxRunSocketBytes = 256ULL << 20;
/// How far the machine's unreclaimable kernel objects (descriptors, epoll
/// and inotify watches, the heads of socket buffers) may grow while a run
/// lasts. Epoll watches have no share but the user's whole one; at about
/// 200 bytes each this is a few hundred thousand, against the millions a
/// user may have.
inline constexpr uint64_t kMaxRunKernelObjectBytes = 64ULL << 20;
/// Descriptors all the processes of a run may hold open together (each has
/// its own open-file limit as well, run_shares.h). Every pipe holds one at
/// least, and its buffer with it.
inline constexpr size_t kMaxRunDescriptors = 16384;
/// Descriptors of pipes all the processes of a run may hold open together.
/// The kernel keeps one pipe budget per user (64 MiB by default,
/// pipe-user-pages-soft), past which every new pipe of the user's gets 8 KiB
/// and none may grow; a run's pipes stay at 64 KiB at most (the filter
/// refuses growing them), so these hold a quarter of that budget at most.
inline constexpr size_t kMaxRunPipes = 256;

/// The port a run that may use the network finds its proxy on, at
/// 127.0.0.1 inside its own network namespace (nothing else listens there).
inline constexpr uint16_t kNamespaceProxyPort = 3128;

/// The Landlock ABI of the running kernel; 0 when it offers none (not built
/// in, or not enabled at boot).
int landlock_abi();

/// Pretends the kernel offers `abi` (0: none) until reset with -1. Tests use
/// it to take the older-kernel and no-kernel paths on a newer kernel; an ABI
/// above the real one is not honoured.
void set_abi_for_testing(int abi);

/// Whether children can be confined here: a Landlock ABI of at least
/// kMinimumAbi and a system-call filter for this processor.
bool available();

/// Whether the kernel can hold a child's TCP connections to given ports
/// (Landlock ABI kNetworkAbi and later).
bool tcp_ports_enforced();

/// Whether confined runs get namespaces of their own here: asked of the
/// kernel once (a process tries to make them), then remembered. False where
/// unprivileged user namespaces are refused (a distribution's setting, a
/// security module, a chroot) or the test switch forces the fallback.
bool namespaces_available();

/// Empty when every layer is there; otherwise one line naming the missing
/// layers and why, for the log (callers log it once).
std::string missing_layers();

/// Forces the runs made from now on to go without namespaces (false), or
/// back to what the machine gives (nullopt). Tests take both paths with it.
void set_namespaces_for_testing(std::optional<bool> enabled);

/// Whether every confined run may read `path` (absolute, links resolved)
/// without being given it: it lies in a system folder, or in /etc and is
/// neither one of its secrets nor holds one (etc_reach.h).
bool readable_in_every_run(const std::filesystem::path& path);

/// What network a confined child gets.
enum class Network {
  /// No network: Unix sockets between the run's own processes only
  /// (process pools, language servers). In namespaces the root and network
  /// namespace hold nothing else; without them only streams and sequenced
  /// packets open (a datagram socket could send to any socket file), and
  /// each connect goes to the supervisor, which makes it only to a socket
  /// file in a folder of `Rules::writable` (made for the run alone), never
  /// to an abstract name. Without a supervisor to ask, no socket opens.
  None,
  /// Internet stream sockets of protocol TCP only. In namespaces: the run's
  /// network namespace holds nothing but the listening socket handed to
  /// `Rules::network_listener`. Without them: connections only to
  /// `Rules::tcp_ports` where tcp_ports_enforced(), to any port elsewhere
  /// (the caller must have decided the child's addresses are safe by other
  /// means there).
  Tcp,
  /// Unix sockets of any type, for a program that talks to itself through
  /// one (LibreOffice's single-instance pipe). Only in a root of its own,
  /// where abstract sockets live in the run's own network namespace and
  /// socket files in what the run was given; without namespaces the rules
  /// cannot be made.
  LocalSockets,
  /// Unix stream sockets that reach nothing: a program that makes a socket
  /// for others to find and dies without one (Chromium's single-instance
  /// socket) gets socket(2) for Unix streams and never connect(2), so no
  /// socket of the user's (session bus, display, agents) is in reach in
  /// either mode. Socket files can be made only where the run may write; a
  /// stream socket cannot send to an address it is not connected to.
  ListeningUnixStreams,
};

/// The bounds of one run's processes (see run_supervisor.h).
struct Limits {
  size_t processes = kMaxProcesses;
  size_t tasks = kMaxTasks;
  uint64_t data_bytes = kMaxDataBytes;
  uint64_t file_bytes = kMaxFileBytes;
  uint64_t memory_bytes = kMaxRunMemoryBytes;
  uint64_t socket_bytes = kMaxRunSocketBytes;
  uint64_t kernel_object_bytes = kMaxRunKernelObjectBytes;
  size_t descriptors = kMaxRunDescriptors;
  size_t pipes = kMaxRunPipes;
  /// Processor time of each process of a run (RLIMIT_CPU); 0: none. A
  /// parser that spins on one crafted page ends here even while its caller
  /// waits for something else.
  uint64_t cpu_seconds = 0;
};

/// A folder the caller already holds open, and the path it was opened by
/// (for the closed-folder checks and messages).
struct HeldFolder {
  int fd = -1;
  std::filesystem::path path;
};

/// What one confined child may reach besides what every program needs.
struct Rules {
  /// Folders it may read, write, create and remove in and run programs from,
  /// made for the run alone (its temporary folder): a socket file in one is
  /// the run's own. Each must exist.
  std::vector<std::filesystem::path> writable;
  /// Folders held open by the caller (opened without following a link) that
  /// it may use as `writable`: the rule is laid on the folder the descriptor
  /// names, whatever its path names by the time the child starts, so a
  /// process that swaps a name for a link meanwhile cannot redirect it. The
  /// ruleset keeps a copy of each descriptor.
  std::vector<HeldFolder> writable_held;
  /// Folders or files it may read and run programs from; missing ones are
  /// skipped.
  std::vector<std::filesystem::path> readable;
  /// Folders held open by the caller that it may use as `readable`, laid
  /// on the folder held as `writable_held` is. One that holds a closed
  /// folder is left out.
  std::vector<HeldFolder> readable_held;
  /// Files it may read, each found in a root of its own at `at` (the name a
  /// link had for it in a folder whose files alone are given); missing ones
  /// are skipped.
  struct FileAt {
    std::filesystem::path file;
    std::filesystem::path at;
  };
  std::vector<FileAt> readable_at;
  /// Folders it may list, and read in only what other rules give.
  std::vector<std::filesystem::path> listable;
  /// Programs it starts with (paths, e.g. from process::find_program): one
  /// installed outside the system folders (a version manager under the
  /// home folder, a virtual environment) gets its installation folder
  /// readable (user_programs::for_program).
  std::vector<std::filesystem::path> programs;
  /// The run's search path (PATH as it will have it), when it inherits the
  /// user's: the folders it names and what their programs resolve to are
  /// readable, so the user's own programs are found where the user's shell
  /// finds them, never a same-named system program in their place
  /// (user_programs::for_search_path).
  std::optional<std::string> search_path;
  /// Files, folders and links inside a writable folder held in
  /// `writable_held` (absolute, the folders on the way real) that the child
  /// may read but not change, rename, remove or re-point: what the user's
  /// own tools and the program later run (skills/kept_paths.h). A path not
  /// there is a name the child must not make. In a root of its own each
  /// that is there is bound read-only over itself (a link over itself: a
  /// mount point cannot be removed or renamed over), and each folder
  /// between it and the writable folder is bound over itself writable, so
  /// it cannot be renamed away and another put in its place. Where Landlock
  /// must hold it (no root of its own, or a name not there, which no bind
  /// can cover) it only ever adds rights beneath a folder, so the writable
  /// folder itself and each folder on the way to a kept path get read
  /// rights only: their other entries are granted one by one, so there
  /// nothing new can be made and nothing renamed or removed directly in
  /// those folders, and past kMaxPathRules entries the rest stay read-only
  /// (Ruleset::entries_left_read_only). Paths outside a writable folder are
  /// left as they are.
  std::vector<std::filesystem::path> read_only_within;
  /// Folders that must stay closed: no readable folder that holds one is
  /// granted, and a writable folder that holds one or lies inside one makes
  /// the rules fail. A readable folder inside one is an explicit grant and
  /// stays.
  std::vector<std::filesystem::path> closed;
  Network network = Network::None;
  /// With Network::Tcp without namespaces, the ports it may connect to (in
  /// namespaces: kNamespaceProxyPort).
  std::vector<uint16_t> tcp_ports;
  /// With Network::Tcp in namespaces (required there): gets the listening
  /// socket made at 127.0.0.1:kNamespaceProxyPort inside the run's network
  /// namespace, before the child starts, and owns it from then on (the
  /// caller serves it: the run's proxy).
  std::function<void(int)> network_listener;
  Limits limits;
};

/// A Landlock ruleset built from Rules, ready to be laid on a child; the
/// program's children start inside it through process::Command.
class Ruleset final : public process::Confinement {
 public:
  /// Builds the ruleset. Fails with "kernel confinement is not available"
  /// when available() is false, with a text naming the folder when the rules
  /// would open a closed folder or a writable folder cannot be opened, or
  /// with the kernel's error text.
  static Result<Ruleset> create(const Rules& rules);

  Ruleset(Ruleset&& other) noexcept;
  Ruleset& operator=(Ruleset&& other) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset() override;

  /// passes_into_runs (run_environment.h).
  bool passes_into_run(std::string_view name) const override;
  /// Starts the child under its supervisor (run_supervisor::start).
  Result<Started> start(const Spawn& spawn) const override;

  const Limits& limits() const { return limits_; }
  /// Whether the run gets namespaces of its own (decided when the ruleset
  /// was made, so its proxy address and its start agree).
  bool in_namespaces() const { return namespaces_; }
  /// What the run's own root holds (in_namespaces() only); it points into
  /// this ruleset, which must outlive the run's start.
  run_root::Plan root_plan() const noexcept;
  /// The TCP ports the run may connect to (its proxy's), when it may.
  const std::vector<uint16_t>& tcp_ports() const { return ports_; }
  /// Whether the run's network namespace gets the proxy's listening socket.
  bool bridges_network() const { return namespaces_ && bool(network_listener_); }
  /// Hands `fd`, the listening socket made in the run's namespace, to the
  /// caller's receiver (bridges_network() only).
  void hand_over_listener(int fd) const { network_listener_(fd); }

  /// The descriptors the rules hold open (up to `capacity` of them into
  /// `out`); how many there are. A process that confines itself later
  /// must keep them.
  size_t descriptors(int* out, size_t capacity) const noexcept;

  /// How many entries of writable folders stay read-only because the
  /// rules ran out of room while keeping `Rules::read_only_within` (the
  /// fallback without a root of its own only).
  size_t entries_left_read_only() const { return left_read_only_; }

  /// The user's programs the run could not be given, and why (the search
  /// path's and Rules::programs'), for the answer of a run that needed one.
  const std::vector<user_programs::Withheld>& withheld_programs() const { return withheld_; }
  /// Variables the run needs to find the user's programs it was given
  /// (user_programs::Reach::variables).
  const std::vector<std::pair<std::string, std::string>>& program_variables() const { return variables_; }

  /// Whether the run's supervisor answers calls the filter hands it, on
  /// kernels that can hand calls over: without a root of its own metadata
  /// changes, limits and signals, inotify, shared memory and Unix connects
  /// (metadata_guard.h); in one, Unix connects alone (run_local_ipc.h).
  bool guards_metadata() const { return guard_; }
  /// The descriptors of the folders the run may write (up to `capacity` of
  /// them into `out`); how many were written.
  size_t writable_descriptors(int* out, size_t capacity) const noexcept;
  /// The descriptors of the folders made for the run alone (Rules::writable),
  /// where a socket file can only be the run's own (run_local_ipc.h); how
  /// many were written.
  size_t own_folder_descriptors(int* out, size_t capacity) const noexcept;

  /// Confines the calling process for the rest of its life: no
  /// capabilities, no new privileges, a Landlock domain made of the rules
  /// plus the caller's own /proc entry, the system-call filter (which
  /// refuses signals to `supervisor`, the process that contains it as the
  /// caller sees it, and lets calls that act on a process name only the
  /// caller). With guards_metadata(), the filter's notification descriptor
  /// is sent over `guard_socket` (SCM_RIGHTS) for the supervisor to serve.
  /// Only for a freshly forked child about to exec: it uses nothing but
  /// system calls, so it is safe after fork in a threaded program. Answers
  /// 0, or the errno of the step that failed.
  /// `own_proc` says whether the run's /proc is its own (run_root::enter),
  /// where each of its processes may read every entry there.
  int confine_this_process(pid_t supervisor, int guard_socket = -1, bool own_proc = false) const noexcept;

 private:
  struct PathRule {
    int fd;
    uint64_t rights;
    bool writable = false;
    bool own = false;  // made for the run alone
  };
  struct EtcRule {
    const char* path;  // into etc_
    bool directory;
    int fd;  // etc_'s own, or -1: opened by `path` in the child
  };
  struct PendingBind {
    int fd;
    std::string target;
    bool writable;
    bool directory;
    bool device;
    bool link = false;
  };
  Ruleset() = default;
  void close_all() noexcept;
  // Keeps `kept` (inside the writable folder `folder` at `path`) read-only:
  // in a root of its own by binds, else by granting around it
  // (read_only_within.cpp).
  Status keep_in_root(int folder, const std::filesystem::path& path, const std::vector<std::filesystem::path>& kept,
                      std::vector<PendingBind>& pending);
  uint64_t around_rights() const;
  Status grant_around(int folder, const std::filesystem::path& path, const std::vector<std::filesystem::path>& kept,
                      uint64_t write_rights);
  void plan_root(std::vector<PendingBind> pending);
  // The Landlock domain laid on the calling process (landlock_rules.cpp):
  // 0, or the errno of the step that failed.
  int lay_landlock(bool own_proc) const noexcept;
  int add_file_rules(int ruleset_fd, bool own_proc) const noexcept;
  int finish_confining(sock_filter* program, int guard_socket) const noexcept;

  uint64_t handled_fs_ = 0;
  uint64_t handled_net_ = 0;
  uint64_t scoped_ = 0;
  std::vector<PathRule> paths_;
  std::vector<uint16_t> ports_;
  std::vector<sock_filter> filter_;
  // Instructions whose constant becomes the supervisor's id (or its
  // negation, the group it leads) in the child.
  std::vector<size_t> supervisor_slots_;
  std::vector<size_t> supervisor_group_slots_;
  // Instructions whose constant becomes the child's own id.
  std::vector<size_t> self_slots_;
  bool namespaces_ = false;
  bool guard_ = false;
  size_t left_read_only_ = 0;
  std::vector<user_programs::Withheld> withheld_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::function<void(int)> network_listener_;
  Limits limits_;
  // The run's own root: what is bound where (the descriptors are those of
  // paths_) and the links made.
  std::vector<std::string> bind_targets_;
  std::vector<run_root::Bind> binds_;
  std::vector<std::string> link_texts_;
  std::vector<run_root::Link> links_;
  // What the run reads of /etc; the texts below point into it.
  std::shared_ptr<const etc_reach::Reach> etc_;
  std::vector<EtcRule> etc_rules_;
  std::vector<const char*> covered_;
};

}  // namespace confinement
