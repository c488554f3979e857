// A confined run's own control group, where the machine gives one: the
// kernel then counts everything the run holds, however it holds it. Memory
// a process's limits never see (shared anonymous mappings, memfd pages that
// were never mapped, tmpfs files) is charged to the group, and every task
// (threads and zombies too) takes one of the group's task slots, refused
// exactly at the cap however fast they start.
//
// Where the groups are made:
//   - cgroup v1 (separate memory and pids hierarchies): a child of the
//     program's own group in each, when the program may write there (root,
//     or a hierarchy delegated to the user).
//   - cgroup v2, in a group the service manager delegated to the program
//     (it says so with a "delegate" extended attribute on the group, and the
//     group is the user's to write) that holds only the program's own
//     processes: they move into a leaf "veltrin-program" of their own group
//     once, so the memory and pids controllers can be enabled below it, and
//     each run gets a leaf beside it.
//   - cgroup v2 anywhere else under a user's service manager (an
//     application's scope from the desktop's menu, a terminal's scope whose
//     shell and other jobs must stay where they are): the manager is asked,
//     over its own D-Bus interface as its command-line tool does, for a
//     transient scope with delegation holding a small keeper process of the
//     program's; runs' leaves go beside the keeper's there. Nothing the
//     program did not start is moved, and nothing is written into a group
//     the manager keeps for itself, whose settings it may apply again.
//   - none of these: no group; the run's supervisor counts what it can
//     (run_supervisor.h).
//
// A place is used only once the kernel has moved a process of the
// program's into it: from a login's session scope (a text console, ssh, a
// desktop whose session the user's manager does not start) the manager
// makes the scope asked for, but the kernel refuses to move the program's
// processes there, since the nearest group holding both is the user's
// slice, root's. Such a place is dropped and runs are counted by their
// supervisor. A run whose child is still refused the move runs on
// without its group, counted the same way.
//
// A group is used only once its bounds read back as written, and the run's
// supervisor stops trusting it once they no longer do (bounds_hold).
//
// A group is made by the program before the run starts, joined by the
// run's child itself before its exec (it writes "0" into the group's
// process list through a descriptor opened beforehand, so it works from
// inside the run's namespaces and root), emptied and removed by the run's
// supervisor. Everything the supervisor and the run use after fork
// allocates nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace run_cgroup {

enum class Version { None, V1, V2 };

/// Which kind of group runs get on this machine (found once, then kept).
Version available();

/// Forces runs made from now on to go without a group (true), or back to
/// what the machine gives (false). Tests take both paths with it.
void set_disabled_for_testing(bool disabled);

/// With `lost`, each run's group is removed once made, before the run's
/// child joins it, as another program removing an empty group it takes for
/// its own would: the join then answers ENODEV.
void set_lost_before_join_for_testing(bool lost);

/// One line for the log: which layer counts runs' memory and tasks here
/// (and where), or why no group can be made and what counts them instead.
std::string counting_layer();

/// Why the first run whose own group could not be made (where groups are
/// made) went without one; empty while none has.
std::string first_failure();

/// How long the user's service manager has to make a scope and move the
/// keeper into it.
inline constexpr int kScopeWaitMs = 5000;

/// Asks the user's service manager for a transient scope named `name` with
/// delegation, holding the process `keeper`; answers the scope's path in
/// the cgroup v2 hierarchy once the keeper is in it.
using ScopeMaker = std::function<Result<std::string>(const std::string& name, pid_t keeper)>;

/// A cgroup v2 hierarchy for tests: a folder shaped like one (`root`), the
/// program's own group in it (`own`, as /proc/self/cgroup names it) and a
/// stand-in for the user's service manager (empty: none). Files the kernel
/// would make in a new group are made when first opened there. Runs made
/// from then on use what is found in it; nullopt goes back to the machine.
struct StandIn {
  std::string root;
  std::string own;
  ScopeMaker scopes;
};
void set_stand_in_for_testing(std::optional<StandIn> stand_in);
/// Makes the stand-in kernel refuse to move a process into a run's leaf
/// (or a probe's), as the real one does from a login's session scope.
void set_moves_refused_for_testing(bool refused);

/// The bound a run's memory gets: `asked`, but never more than half of the
/// machine's memory, so a run cannot take what the program and the desktop
/// need.
uint64_t memory_bound(uint64_t asked);

/// The process `pid` (a run's supervisor) was reaped: the folders kept for
/// it are removed. Cheap for any other process.
void reaped(pid_t pid);

/// One run's group. Move-only; the program's copy closes its descriptors
/// when dropped, the supervisor's copy (after fork) uses them.
class Group {
 public:
  /// Makes a group holding at most `memory_bytes` of memory (swap none) and
  /// `tasks` tasks. Never fails its caller: where no group can be made (none
  /// available, a write refused), the answer is an empty group, and
  /// `why_not` (when given) gets the reason for the log.
  static Group make(uint64_t memory_bytes, uint64_t tasks, std::string* why_not = nullptr);

  Group() = default;
  Group(Group&& other) noexcept;
  Group& operator=(Group&& other) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  /// Whether the run is counted by a group.
  bool counted() const noexcept { return version_ != Version::None; }
  Version version() const noexcept { return version_; }

  // ---- usable after fork (system calls only) ----------------------------

  /// Moves the calling process into the group (its later children follow).
  /// Answers 0 or the errno (the run then goes on without its group). Then
  /// closes the join descriptors.
  int join() noexcept;
  /// Whether the kernel refused the run a task at the cap since it began.
  bool tasks_refused() const noexcept;
  /// Whether the kernel's out-of-memory killer acted in the group.
  bool memory_exhausted() const noexcept;
  /// Whether the group's memory and task bounds still read as they did
  /// when it was made (a manager that applied its settings again, or a
  /// group removed, leaves them otherwise).
  bool bounds_hold() const noexcept;
  /// Kills every process in the group until none is left (or it gives up
  /// after many rounds). A process whose number was reused meanwhile is
  /// never hit. Where processes are ended one by one (v1), the group is
  /// first refused every new task.
  void end() noexcept;
  /// Removes the group's folders (once its processes are gone: the run's
  /// supervisor after its end, or the program when the run never started).
  void remove() noexcept;

  // ---- the program's side ------------------------------------------------

  /// Leaves the group's folders to be removed once the run's supervisor
  /// `supervisor` has been reaped (reaped() below): the supervisor removes
  /// them itself where it may, but it keeps no capability, and a cgroup v1
  /// hierarchy's top folder is writable only with one. Closes this copy's
  /// descriptors.
  void remove_after(pid_t supervisor);
  /// The descriptors held (up to `capacity` into `out`); how many.
  size_t descriptors(int* out, size_t capacity) const noexcept;

 private:
  static constexpr size_t kPathMax = 512;
  // One hierarchy's view of the group: its folder and the files used.
  struct Side {
    char folder[kPathMax] = {};    // absolute, for rmdir
    char relative[kPathMax] = {};  // as /proc/<pid>/cgroup names it
    int join = -1;                 // cgroup.procs, written once by the run
    int events = -1;               // pids.events or the OOM counter's file
    int kill = -1;                 // v2 cgroup.kill
    int bound = -1;                // memory.max / memory.limit_in_bytes, or pids.max
    char expected[32] = {};        // what `bound` read when the group was made
    char controller[16] = {};      // v1: "memory" or "pids"; v2: empty
  };
  void close_all() noexcept;
  void end_side(Side& side) noexcept;
  bool member(pid_t pid, const Side& side) const noexcept;

  Version version_ = Version::None;
  // v1: the memory side and the pids side; v2: one side holds both.
  Side memory_;
  Side pids_;
  bool has_pids_side_ = false;
};

}  // namespace run_cgroup
